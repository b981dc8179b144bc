// The one result type of the project: a value or an error, never an exception.
// Any thread may use it; it is a plain value.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace vl_protocol {

// Tag that carries an error into a Result: `return err("bad input");`.
template <class E>
struct Err {
  E error;
};

// The decayed type makes Err own its error, so passing a const std::string& stores a copy, not a
// reference.
template <class E>
Err<std::decay_t<E>> err(E&& e) {
  return Err<std::decay_t<E>>{std::forward<E>(e)};
}
// String literals select this overload and become std::string; the template would store a bare
// pointer.
inline Err<std::string> err(const char* e) {
  return Err<std::string>{std::string(e)};
}

namespace detail {
[[noreturn]] inline void result_misuse(const char* what) {
  std::fprintf(stderr, "vl_protocol::Result misuse: %s\n", what);
  std::abort();
}
}  // namespace detail

// Index 0 of the variant is the value and index 1 the error. Construction is by index, so T and E
// may be the same type: in Result<std::string> a plain string is a value, and only an Err makes an
// error.
template <class T, class E = std::string>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : state_(std::in_place_index<0>, v) {}
  Result(T&& v) : state_(std::in_place_index<0>, std::move(v)) {}
  // Lets a function return something T can be built from, such as a literal for std::string. The
  // exclusions leave Result and T themselves to the other constructors.
  template <class U>
  requires(std::is_constructible_v<T, U&&> && !std::is_same_v<std::decay_t<U>, Result> &&
           !std::is_same_v<std::decay_t<U>, T>) Result(U&& v)
      : state_(std::in_place_index<0>, std::forward<U>(v)) {}
  template <class F>
  requires std::is_constructible_v<E, F&&> Result(Err<F> e)
      : state_(std::in_place_index<1>, std::move(e.error)) {}

  // Tells whether a value is present, not what it is: a Result<bool> holding false converts to
  // true.
  explicit operator bool() const { return state_.index() == 0; }
  bool has_value() const { return state_.index() == 0; }

  T& value() & { return check_value(), std::get<0>(state_); }
  const T& value() const& { return check_value(), std::get<0>(state_); }
  // The reference points into this Result, so it must not outlive a temporary.
  T&& value() && { return check_value(), std::get<0>(std::move(state_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const E& error() const& { return check_error(), std::get<1>(state_); }
  E&& error() && { return check_error(), std::get<1>(std::move(state_)); }

 private:
  void check_value() const {
    if (state_.index() != 0) detail::result_misuse("value() on an error");
  }
  void check_error() const {
    if (state_.index() != 1) detail::result_misuse("error() on a value");
  }
  std::variant<T, E> state_;
};

// A variant cannot hold void, so a flag replaces it. Default construction means success, and E
// must be default-constructible because error_ exists even then.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using error_type = E;

  Result() = default;
  template <class F>
  requires std::is_constructible_v<E, F&&> Result(Err<F> e) : error_(std::move(e.error)), ok_(false) {}

  explicit operator bool() const { return ok_; }
  bool has_value() const { return ok_; }
  void value() const {
    if (!ok_) detail::result_misuse("value() on an error");
  }
  const E& error() const& {
    if (ok_) detail::result_misuse("error() on a value");
    return error_;
  }

 private:
  E error_{};
  bool ok_ = true;
};

}  // namespace vl_protocol
