#pragma once

namespace common {

// Visits a variant with one lambda per alternative: `std::visit(overloaded{
// [](A&) {...}, [](B&) {...}}, v)`. A dispatch that must handle every
// alternative lists them all, so a new one does not compile until handled.
template <class... Handlers>
struct overloaded : Handlers... {
  using Handlers::operator()...;
};
template <class... Handlers>
overloaded(Handlers...) -> overloaded<Handlers...>;

}  // namespace common
