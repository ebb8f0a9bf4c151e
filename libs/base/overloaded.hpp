#pragma once
// One visitor made of several lambdas, for `std::visit` over a variant whose alternatives each
// need their own handling: `std::visit(Overloaded{[](const A&) {...}, [](const B&) {...}}, v)`.

namespace moltravine::base {

template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
// Spelled out for compilers without class template argument deduction for aggregates.
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace moltravine::base
