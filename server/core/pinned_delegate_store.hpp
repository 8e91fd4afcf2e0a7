// Keeps callbacks alive while code outside the server (the hosted mod runtime) holds raw function
// pointers to them. A callback bound to a target has no plain function pointer of its own, so each
// pinned callback takes one entry point from a fixed table per signature; the entry point calls
// the callback's method on its target until the store releases it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

#include "native/errors.hpp"

namespace Halyard::Api::Interop {

template <typename Signature>
class Delegate;

// A method and its target. Two delegates are the same callback when they call the same method on
// the same target.
template <typename R, typename... A>
class Delegate<R(A...)> {
 public:
  using Invoker = R (*)(void* target, A... args);

  Delegate() noexcept = default;

  template <auto Method, typename T>
  static Delegate Bind(T& target) noexcept {
    return Delegate(&target, &invokeMember<Method, T>, nullptr);
  }

  template <auto Function>
  static Delegate Of() noexcept {
    return Delegate(nullptr, &invokeFunction<Function>, nullptr);
  }

  // Takes ownership of a callable object; each one is a callback of its own.
  template <typename F>
  static Delegate From(F&& callable) {
    auto owned = std::make_shared<std::decay_t<F>>(std::forward<F>(callable));
    void* target = owned.get();
    return Delegate(target, &invokeMember<&std::decay_t<F>::operator(), std::decay_t<F>>, std::move(owned));
  }

  explicit operator bool() const noexcept { return invoker_ != nullptr; }
  R operator()(A... args) const { return invoker_(target_, std::forward<A>(args)...); }

  void* Target() const noexcept { return target_; }
  Invoker Method() const noexcept { return invoker_; }
  const std::shared_ptr<void>& Owner() const noexcept { return owner_; }

 private:
  Delegate(void* target, Invoker invoker, std::shared_ptr<void> owner) noexcept
      : target_(target), invoker_(invoker), owner_(std::move(owner)) {}

  template <auto Method, typename T>
  static R invokeMember(void* target, A... args) {
    return std::invoke(Method, *static_cast<T*>(target), std::forward<A>(args)...);
  }
  template <auto Function>
  static R invokeFunction(void*, A... args) {
    return std::invoke(Function, std::forward<A>(args)...);
  }

  void* target_ = nullptr;
  Invoker invoker_ = nullptr;
  std::shared_ptr<void> owner_;
};

namespace detail {

// Process-wide table of native entry points for one signature.
template <typename Signature>
class EntryPoints;

template <typename R, typename... A>
class EntryPoints<R(A...)> {
 public:
  static constexpr std::size_t kCount = 128;
  using Function = R (*)(A...);
  using Invoker = typename Delegate<R(A...)>::Invoker;

  static std::size_t acquire(void* target, Invoker invoker, Function& function) {
    std::lock_guard guard(mutex());
    for (std::size_t i = 0; i < kCount; ++i) {
      Slot& slot = slots()[i];
      if (slot.invoker == nullptr) {
        slot.target = target;
        slot.invoker = invoker;
        function = functions()[i];
        return i;
      }
    }
    throw InvalidOperationException("No native entry point is left for another callback of this signature.");
  }

  static void release(std::size_t index) noexcept {
    std::lock_guard guard(mutex());
    slots()[index] = Slot{};
  }

 private:
  struct Slot {
    void* target = nullptr;
    Invoker invoker = nullptr;
  };

  static std::array<Slot, kCount>& slots() noexcept {
    static std::array<Slot, kCount> table{};
    return table;
  }
  static std::mutex& mutex() noexcept {
    static std::mutex m;
    return m;
  }

  template <std::size_t I>
  static R entry(A... args) {
    const Slot& slot = slots()[I];
    return slot.invoker(slot.target, std::forward<A>(args)...);
  }

  template <std::size_t... I>
  static constexpr std::array<Function, kCount> makeFunctions(std::index_sequence<I...>) noexcept {
    return {&entry<I>...};
  }

  static const std::array<Function, kCount>& functions() noexcept {
    static constexpr std::array<Function, kCount> table = makeFunctions(std::make_index_sequence<kCount>{});
    return table;
  }
};

}  // namespace detail

class PinnedDelegateStore {
 public:
  PinnedDelegateStore() = default;
  PinnedDelegateStore(const PinnedDelegateStore&) = delete;
  PinnedDelegateStore& operator=(const PinnedDelegateStore&) = delete;

  ~PinnedDelegateStore() {
    if (!disposed_) {
      std::fputs("Warning: PinnedDelegateStore was not disposed properly. This may lead to memory leaks.\n", stdout);
      std::fflush(stdout);
      releaseAll();
    }
  }

  // The callback's native function pointer; the first pin of a callback stores it, later pins of
  // the same callback return the same pointer.
  template <typename T>
  T* PinDelegate(const Delegate<T>& callback) {
    if (!callback) throw ArgumentNullException("callback");
    std::lock_guard guard(mutex_);
    const auto invoker = reinterpret_cast<ErasedFunction>(callback.Method());
    for (const Entry& e : entries_) {
      if (e.target == callback.Target() && e.invoker == invoker) return reinterpret_cast<T*>(e.function);
    }
    T* function = nullptr;
    const std::size_t index = detail::EntryPoints<T>::acquire(callback.Target(), callback.Method(), function);
    entries_.push_back(Entry{callback.Target(), invoker, reinterpret_cast<ErasedFunction>(function), callback.Owner(),
                             &detail::EntryPoints<T>::release, index});
    disposed_ = false;
    return function;
  }

  std::size_t Count() const {
    std::lock_guard guard(mutex_);
    return entries_.size();
  }

  // Releases every callback; their function pointers must not be called afterwards.
  void Dispose() noexcept {
    releaseAll();
    disposed_ = true;
  }

 private:
  using ErasedFunction = void (*)();

  struct Entry {
    void* target;
    ErasedFunction invoker;
    ErasedFunction function;
    std::shared_ptr<void> owner;  // keeps an owned callable alive
    void (*release)(std::size_t) noexcept;
    std::size_t index;
  };

  void releaseAll() noexcept {
    std::lock_guard guard(mutex_);
    for (const Entry& e : entries_) e.release(e.index);
    entries_.clear();
  }

  mutable std::mutex mutex_;
  std::vector<Entry> entries_;
  bool disposed_ = false;
};

}  // namespace Halyard::Api::Interop
