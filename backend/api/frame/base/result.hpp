/*
 * Carries either a value or an error as an ordinary return value. A function returns its value
 * directly or the outcome of fail(), whose Failure wrapper selects the error side; the caller
 * tests ok() before it reads either side. Result<void, E> keeps a flag instead of a value.
 */
#pragma once
// A value or the reason there is none: failures travel as values to the caller that decides.
#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace vemra {

template <class E>
struct Failure {
  E error;
};

// Decays the argument, so a string literal is held as a const char pointer and converted to E by
// Result's constructor.
template <class E>
Failure<std::decay_t<E>> fail(E&& error) {
  return {std::forward<E>(error)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  // Built by index rather than by type, which keeps the two sides apart even when T and E are the
  // same.
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  Result(Failure<G> failure) : state_(std::in_place_index<1>, E(std::move(failure.error))) {}

  bool ok() const { return state_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { assert(ok()); return std::get<0>(state_); }
  const T& value() const& { assert(ok()); return std::get<0>(state_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return std::get<1>(state_); }
  const E& error() const& { assert(!ok()); return std::get<1>(state_); }

 private:
  std::variant<T, E> state_;
};

template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  Result() = default;
  template <class G>
  Result(Failure<G> failure) : error_(E(std::move(failure.error))), failed_(true) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }

 private:
  // Exists on success too, so E must be default-constructible here.
  E error_{};
  bool failed_ = false;
};

}  // namespace vemra
