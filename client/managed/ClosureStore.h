// Owns the native closures handed to managed code: typed function objects kept alive for as long
// as the composition root, each reached through one invoke function and its object pointer.
#pragma once

#include <functional>
#include <memory>
#include <utility>
#include <vector>

#include "client/managed/MappingBridge.h"

namespace Hly::Interop {

class ClosureStore {
 public:
  using NativeClosure = Keel::GameEvents::NativeMappedEventManager::Closure;

  struct ClosureBase {
    virtual ~ClosureBase() = default;
    // Set by the typed closure: calls its function object with the record.
    void (*Call)(ClosureBase* self, const void* record) = nullptr;
  };
  template <class Signature>
  struct Closure;
  template <class E>
  struct Closure<const E&> final : ClosureBase {
    template <class F>
    explicit Closure(F&& f) : Function(std::forward<F>(f)) {
      Call = [](ClosureBase* self, const void* record) {
        static_cast<Closure*>(self)->Function(*static_cast<const E*>(record));
      };
    }
    std::function<void(const E&)> Function;
  };

  // Moves the function object into a new closure the store owns; closures are never removed one
  // by one.
  template <class E, class F>
  NativeClosure Add(F&& function) {
    auto closure = std::make_unique<Closure<const E&>>(std::forward<F>(function));
    ClosureBase* raw = closure.get();
    closures_.push_back(std::move(closure));
    return NativeClosure{&Invoke, raw};
  }
  std::size_t Size() const { return closures_.size(); }

  // The one invoke function of every closure, called by managed code: nothing escapes.
  static void Invoke(void* closure, void* record) noexcept;

 private:
  std::vector<std::unique_ptr<ClosureBase>> closures_;
};

}  // namespace Hly::Interop
