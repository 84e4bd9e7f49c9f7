#pragma once
// Writing a value as compact JSON: records in declaration order, maps in byte order of their keys, an absent
// list as null. The whole text is built before anything is handed out, so a failure leaves nothing written.
#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "frame/json/error.hpp"
#include "frame/json/members.hpp"

namespace vemra::json {

namespace detail {

class Output {
 public:
  void raw(char c) { text_.push_back(c); }
  void raw(std::string_view s) { text_.append(s); }
  void string(std::string_view s);
  void integer(std::int64_t value);
  // NaN and the infinities have no JSON form: they mark the output failed.
  void number(double value);

  bool failed() const { return failed_; }
  std::string take() { return std::move(text_); }
  // The text as it will be handed out, its storage exactly its size.
  void fit() { text_.shrink_to_fit(); }

 private:
  std::string text_;
  bool failed_ = false;
};

// Whether a declared key can be written between quotes as it is.
constexpr bool plain_key(std::string_view key) {
  for (const char c : key)
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F || c == '"' || c == '\\' ||
        c == '<' || c == '>' || c == '&')
      return false;
  return true;
}

template <class T>
void write(Output& out, const T& value);

template <class Elements>
void write_elements(Output& out, const Elements& elements) {
  out.raw('[');
  bool first = true;
  for (const auto& element : elements) {
    if (!first) out.raw(',');
    first = false;
    write(out, element);
  }
  out.raw(']');
}

template <class T>
void write(Output& out, const T& value) {
  if constexpr (std::is_same_v<T, std::int64_t>) {
    out.integer(value);
  } else if constexpr (std::is_same_v<T, double>) {
    out.number(value);
  } else if constexpr (std::is_same_v<T, std::string>) {
    out.string(value);
  } else if constexpr (List<T>) {
    if (value)
      write_elements(out, *value);
    else
      out.raw("null");
  } else if constexpr (Vector<T>) {
    write_elements(out, value);
  } else if constexpr (TextMap<T>) {
    // std::map orders std::string keys by their bytes, which is the order the text needs.
    out.raw('{');
    bool first = true;
    for (const auto& [key, text] : value) {
      if (!first) out.raw(',');
      first = false;
      out.string(key);
      out.raw(':');
      out.string(text);
    }
    out.raw('}');
  } else if constexpr (Record<T>) {
    out.raw('{');
    std::apply(
        [&](const auto&... members) {
          bool first = true;
          const auto write_member = [&](const auto& member) {
            if (!first) out.raw(',');
            first = false;
            if (plain_key(member.key)) {
              out.raw('"');
              out.raw(member.key);
              out.raw("\":");
            } else {
              out.string(member.key);
              out.raw(':');
            }
            write(out, value.*(member.pointer));
          };
          (write_member(members), ...);
        },
        members_of<T>);
    out.raw('}');
  } else {
    static_assert(unsupported<T>, "no JSON writing for this type");
  }
}

}  // namespace detail

// One-shot writing: the text with no line end, or an error and no text.
template <class T>
JsonResult<std::string> write_text(const T& value) {
  detail::Output out;
  detail::write(out, value);
  if (out.failed()) return fail(Error{"a number is NaN or infinite"});
  return out.take();
}

// Stream writing: the whole text and one line feed, built before any of it goes out; an error means that nothing
// is to be written.
template <class T>
JsonResult<std::string> write_line(const T& value) {
  auto text = write_text(value);
  if (text) text->push_back('\n');
  return text;
}

// Stream writing of a list given one element at a time, for lists too large to hold twice: the text
// grows as elements come, and `finish` gives what `write_line` gives for the whole list (an absent
// list, one that never got an element, is null), held in storage exactly its size.
template <class T>
class ListLineWriter {
 public:
  void add(const T& element) {
    out_.raw(empty_ ? '[' : ',');
    empty_ = false;
    detail::write(out_, element);
  }

  JsonResult<std::string> finish() && {
    out_.raw(empty_ ? "null" : "]");
    out_.raw('\n');
    if (out_.failed()) return fail(Error{"a number is NaN or infinite"});
    out_.fit();
    return out_.take();
  }

 private:
  detail::Output out_;
  bool empty_ = true;
};

}  // namespace vemra::json
