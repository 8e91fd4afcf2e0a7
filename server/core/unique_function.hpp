// A move-only callable wrapper (g++ 12 lacks std::move_only_function). Callables up to three
// pointers in size that move without throwing are stored inline, so queuing small lambdas does not
// allocate; larger ones live on the heap. An empty wrapper tests false and must not be called.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace Halyard::Core {

template <typename Signature>
class UniqueFunction;

// The callable's type is erased: storage_ holds the object or a pointer to it, and ops_ points to
// the functions that know its type. A null ops_ is the empty state, in which storage_ holds
// nothing.
template <typename R, typename... Args>
class UniqueFunction<R(Args...)> {
  static constexpr std::size_t kInlineSize = 3 * sizeof(void*);
  static constexpr std::size_t kInlineAlign = alignof(std::max_align_t);

  // Moving a wrapper is noexcept, so a type whose move may throw goes to the heap, where only its
  // pointer moves. On a usual 64-bit build the limit is 24 bytes and a wrapper itself takes 32, so
  // a lambda that captures another wrapper is allocated.
  template <typename F>
  static constexpr bool kStoredInline = sizeof(F) <= kInlineSize && alignof(F) <= kInlineAlign &&
                                        std::is_nothrow_move_constructible_v<F>;

 public:
  UniqueFunction() noexcept = default;
  UniqueFunction(std::nullptr_t) noexcept {}

  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction> &&
             std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  UniqueFunction(F&& f) {  // NOLINT(google-explicit-constructor): used like a function type
    using D = std::decay_t<F>;
    // A null function or member pointer gives an empty wrapper, so the bool test catches it before
    // a call.
    if constexpr (std::is_pointer_v<D> || std::is_member_pointer_v<D>) {
      if (f == nullptr) return;
    }
    if constexpr (kStoredInline<D>) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
      ops_ = &inlineOps<D>;
    } else {
      *reinterpret_cast<D**>(storage_) = new D(std::forward<F>(f));
      ops_ = &heapOps<D>;
    }
  }

  UniqueFunction(UniqueFunction&& other) noexcept { moveFrom(other); }

  UniqueFunction& operator=(UniqueFunction&& other) noexcept {
    if (this != &other) {
      // moveFrom builds over storage_ without destroying what is there, and changes nothing when
      // `other` is empty; the old callable must go first.
      reset();
      moveFrom(other);
    }
    return *this;
  }

  UniqueFunction& operator=(std::nullptr_t) noexcept {
    reset();
    return *this;
  }

  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;

  ~UniqueFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }

  R operator()(Args... args) { return ops_->invoke(storage_, std::forward<Args>(args)...); }

  void reset() noexcept {
    if (ops_ != nullptr) {
      ops_->destroy(storage_);
      ops_ = nullptr;
    }
  }

 private:
  // One constant table exists per stored type and storage kind, so a wrapper carries a single
  // pointer for all three operations.
  struct Ops {
    R (*invoke)(void* storage, Args&&... args);
    void (*relocate)(void* from, void* to) noexcept;  // move-construct into `to`, destroy `from`
    void (*destroy)(void* storage) noexcept;
  };

  template <typename D>
  static constexpr Ops inlineOps{
      [](void* s, Args&&... args) -> R {
        return std::invoke(*std::launder(static_cast<D*>(s)), std::forward<Args>(args)...);
      },
      [](void* from, void* to) noexcept {
        D* src = std::launder(static_cast<D*>(from));
        ::new (to) D(std::move(*src));
        src->~D();
      },
      [](void* s) noexcept { std::launder(static_cast<D*>(s))->~D(); }};

  // Here storage_ holds only an owning pointer. Relocating copies it and deletes nothing, so the
  // callable keeps its address and the target becomes its owner.
  template <typename D>
  static constexpr Ops heapOps{
      [](void* s, Args&&... args) -> R {
        return std::invoke(**static_cast<D**>(s), std::forward<Args>(args)...);
      },
      [](void* from, void* to) noexcept { *static_cast<D**>(to) = *static_cast<D**>(from); },
      [](void* s) noexcept { delete *static_cast<D**>(s); }};

  // Expects this wrapper to be empty.
  void moveFrom(UniqueFunction& other) noexcept {
    if (other.ops_ != nullptr) {
      other.ops_->relocate(other.storage_, storage_);
      ops_ = other.ops_;
      // relocate has already ended the source's hold on the callable; leaving ops_ set would make
      // its destructor destroy it a second time.
      other.ops_ = nullptr;
    }
  }

  alignas(kInlineAlign) unsigned char storage_[kInlineSize];
  const Ops* ops_ = nullptr;
};

}  // namespace Halyard::Core
