// The visitor the engine routes its messages with: one lambda per message type, each
// calling that type's named handler, given to std::visit. Header only; any thread.
#pragma once

namespace vl_agent::net {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

template <class T>
struct IgnoreOne {
  void operator()(const T&) const {}
};

// The message types a route takes and does nothing with, named one by one: with no catch-all
// beside them, a new type that has no handler and is not listed here does not compile, and a
// type both handled and listed is ambiguous.
template <class... T>
struct Ignored : IgnoreOne<T>... {
  using IgnoreOne<T>::operator()...;
};

}  // namespace vl_agent::net
