// One visitor out of several lambdas, for std::visit over a variant.
#pragma once

namespace corvessa {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace corvessa
