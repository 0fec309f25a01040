// A visitor built from lambdas, one per alternative: std::visit(Overloaded{...}, v).
#pragma once

namespace vorn {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace vorn
