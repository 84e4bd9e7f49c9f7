#pragma once
// Decoding a JSON text that has passed the scanner into a value, guided by the value's type. The decoder recurses
// only along the declared record types (a fixed, small depth); values it does not store are skipped by
// counting brackets, so the depth of the text never reaches the call stack.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>

#include "frame/json/error.hpp"
#include "frame/json/members.hpp"
#include "frame/json/values.hpp"

namespace vemra::json::detail {

struct DecodeState {
  std::string key_scratch;  // reused for every key that needs decoding
  std::string first_error;
  bool failed = false;

  void wrong(std::string_view what) {
    if (failed) return;
    failed = true;
    first_error = what;
  }
};

template <Record R>
inline constexpr auto keys_of = std::apply(
    [](const auto&... members) { return std::array<std::string_view, sizeof...(members)>{members.key...}; },
    members_of<R>);

inline constexpr std::size_t no_member = static_cast<std::size_t>(-1);

// Exact match first; only when no key matches exactly, the first one that matches with letter case disregarded.
template <Record R>
std::size_t find_member(std::string_view key) {
  constexpr auto& keys = keys_of<R>;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (keys[i] == key) return i;
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (equal_folded(key, keys[i])) return i;
  return no_member;
}

template <class T>
void decode(Cursor& in, T& target, DecodeState& state);

template <Record R, std::size_t... I>
void decode_member(std::size_t index, Cursor& in, R& record, DecodeState& state, std::index_sequence<I...>) {
  (void)((index == I ? (decode(in, record.*(std::get<I>(members_of<R>).pointer), state), true) : false) || ...);
}

// A value of another kind than the target's: skipped, and the read fails once decoding is over.
inline void mismatch(Cursor& in, DecodeState& state, std::string_view what) {
  skip_value(in);
  state.wrong(what);
}

inline bool starts_number(char c) { return c == '-' || (c >= '0' && c <= '9'); }

template <Record R>
void decode_record(Cursor& in, R& record, DecodeState& state) {
  constexpr std::size_t count = keys_of<R>.size();
  in.advance();
  in.skip_blanks();
  if (in.peek() == '}') {
    in.advance();
    return;
  }
  for (;;) {
    in.skip_blanks();
    const std::size_t index = find_member<R>(read_key(in, state.key_scratch));
    in.skip_blanks();
    in.advance();  // ':'
    in.skip_blanks();
    if (index == no_member)
      skip_value(in);
    else
      decode_member(index, in, record, state, std::make_index_sequence<count>{});
    in.skip_blanks();
    const char next = in.peek();
    in.advance();
    if (next == '}') return;
  }
}

template <class L>
void decode_list(Cursor& in, L& target, DecodeState& state) {
  // A repeated key replaces the list read before it.
  auto& list = target.emplace();
  in.advance();
  in.skip_blanks();
  if (in.peek() == ']') {
    in.advance();
    return;
  }
  for (;;) {
    decode(in, list.emplace_back(), state);
    in.skip_blanks();
    const char next = in.peek();
    in.advance();
    if (next == ']') return;
  }
}

template <class T>
void decode(Cursor& in, T& target, DecodeState& state) {
  in.skip_blanks();
  const char first = in.peek();
  if (first == 'n') {  // null leaves the target as it is
    skip_value(in);
    return;
  }
  if constexpr (std::is_same_v<T, std::int64_t>) {
    if (!starts_number(first)) return mismatch(in, state, "expected an integer");
    if (const char* why = parse_integer(take_number(in), target)) state.wrong(why);
  } else if constexpr (std::is_same_v<T, double>) {
    if (!starts_number(first)) return mismatch(in, state, "expected a number");
    if (const char* why = parse_float(take_number(in), target)) state.wrong(why);
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (first != '"') return mismatch(in, state, "expected a string");
    read_string(in, target);
  } else if constexpr (List<T>) {
    if (first != '[') return mismatch(in, state, "expected an array");
    decode_list(in, target, state);
  } else if constexpr (Record<T>) {
    if (first != '{') return mismatch(in, state, "expected an object");
    decode_record(in, target, state);
  } else {
    static_assert(unsupported<T>, "no JSON reading for this type");
  }
}

// Decodes a checked value text into `target`.
template <class T>
JsonResult<void> decode_checked(std::string_view text, T& target) {
  Cursor in{text.data(), text.data() + text.size()};
  DecodeState state;
  decode(in, target, state);
  if (state.failed) return fail(Error{std::move(state.first_error)});
  return {};
}

}  // namespace vemra::json::detail
