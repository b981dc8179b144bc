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

}  // namespace vl_agent::net
