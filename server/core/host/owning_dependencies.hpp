// Shared ownership of a service built over other services it refers to by reference.
#pragma once

#include <memory>
#include <tuple>
#include <utility>

namespace Halyard::Core::Hosting {

// The result keeps the dependencies alive while the object lives and lets them go as it is
// deleted. A capturing lambda deleter would hold them for as long as the control block lives, that
// is while any weak_ptr to the service exists; a weak_ptr kept somewhere inside a dependency would
// then keep the whole graph alive.
template <typename T, typename... Dependencies>
std::shared_ptr<T> OwningDependencies(T* object, std::shared_ptr<Dependencies>... dependencies) {
  struct Deleter {
    std::tuple<std::shared_ptr<Dependencies>...> held;
    void operator()(T* p) {
      delete p;
      std::apply([](auto&... d) { (d.reset(), ...); }, held);
    }
  };
  return std::shared_ptr<T>(object, Deleter{{std::move(dependencies)...}});
}

}  // namespace Halyard::Core::Hosting
