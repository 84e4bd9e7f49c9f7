#pragma once
// How a record declares its JSON form once, for both the reader and the writer:
//   static constexpr auto json_members() { return std::tuple{json::member("id", &User::ID), ...}; }
// Keys are written exactly as declared and are lower-case ASCII by the house naming rule.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

namespace vemra::json {

template <class R, class M>
struct Member {
  std::string_view key;
  M R::*pointer;
};

template <class R, class M>
constexpr auto member(std::string_view key, M R::*pointer) {
  return Member<R, M>{key, pointer};
}

namespace detail {

template <class T>
concept Record = requires { T::json_members(); };

template <class T>
struct ListTraits : std::false_type {};
template <class E>
struct ListTraits<std::optional<std::vector<E>>> : std::true_type {
  using Element = E;
};
template <class T>
concept List = ListTraits<T>::value;

template <class T>
struct VectorTraits : std::false_type {};
template <class E>
struct VectorTraits<std::vector<E>> : std::true_type {};
template <class T>
concept Vector = VectorTraits<T>::value;

template <class T>
concept TextMap = std::is_same_v<T, std::map<std::string, std::string>>;

template <class T>
inline constexpr bool unsupported = false;

// The members of a record as a compile-time constant, so that the fold expressions below see constant keys.
template <Record R>
inline constexpr auto members_of = R::json_members();

}  // namespace detail
}  // namespace vemra::json
