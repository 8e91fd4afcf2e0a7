// A move-only callable (g++ 12 has no std::move_only_function). Small callables that move without
// throwing live inline, so queuing a small lambda does not allocate.
#pragma once

#include <cstddef>
#include <new>
#include <type_traits>
#include <utility>

namespace Keel::Core {

// Holds one callable of any suitable type behind a table of three functions: invoke, move and
// destroy. The constructor places the callable in the inline buffer or on the heap and picks the
// table for its type; from then on the type is known only through that table. A null table pointer
// means empty, which is what moving from an object or resetting it leaves behind.
template <typename Signature>
class UniqueFunction;

template <typename R, typename... Args>
class UniqueFunction<R(Args...)> {
  // 32 bytes with 8-byte pointers: a lambda capturing three pointers (24 bytes) stays inline, one
  // capturing five (40 bytes) goes to the heap.
  static constexpr std::size_t kInline = 4 * sizeof(void*);
  template <typename F>
  static constexpr bool kFitsInline = sizeof(F) <= kInline && alignof(F) <= alignof(std::max_align_t) &&
                                      std::is_nothrow_move_constructible_v<F>;

 public:
  UniqueFunction() noexcept = default;
  UniqueFunction(std::nullptr_t) noexcept {}
  template <typename F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, UniqueFunction> && std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  UniqueFunction(F&& f) {  // NOLINT(google-explicit-constructor)
    using D = std::decay_t<F>;
    // A null function pointer gives an empty object, so the bool test reports it.
    if constexpr (std::is_pointer_v<D>) {
      if (f == nullptr) return;
    }
    if constexpr (kFitsInline<D>) {
      ::new (static_cast<void*>(storage_)) D(std::forward<F>(f));
    } else {
      *reinterpret_cast<D**>(storage_) = new D(std::forward<F>(f));
    }
    ops_ = &kOps<D>;
  }
  UniqueFunction(UniqueFunction&& other) noexcept { MoveFrom(other); }
  UniqueFunction& operator=(UniqueFunction&& other) noexcept {
    if (this != &other) {
      reset();
      MoveFrom(other);
    }
    return *this;
  }
  UniqueFunction(const UniqueFunction&) = delete;
  UniqueFunction& operator=(const UniqueFunction&) = delete;
  ~UniqueFunction() { reset(); }

  explicit operator bool() const noexcept { return ops_ != nullptr; }
  // Precondition: not empty, as the table pointer is used without a check.
  R operator()(Args... args) { return ops_->invoke(storage_, std::forward<Args>(args)...); }
  void reset() noexcept {
    if (ops_ != nullptr) ops_->destroy(storage_), ops_ = nullptr;
  }

 private:
  struct Ops {
    R (*invoke)(void*, Args&&...);
    void (*move)(void* to, void* from) noexcept;
    void (*destroy)(void*) noexcept;
  };
  // Must choose by the same kFitsInline test as the constructor: the buffer holds either the
  // callable itself or a pointer to it.
  template <typename D>
  static D* Get(void* s) {
    if constexpr (kFitsInline<D>) {
      return std::launder(reinterpret_cast<D*>(s));
    } else {
      return *reinterpret_cast<D**>(s);
    }
  }
  template <typename D>
  static constexpr Ops kOps = {
      [](void* s, Args&&... a) -> R { return (*Get<D>(s))(std::forward<Args>(a)...); },
      [](void* to, void* from) noexcept {
        // The inline case also destroys the source object, because MoveFrom then marks the source
        // empty and its destructor skips it. The heap case only hands over the pointer.
        if constexpr (kFitsInline<D>) {
          ::new (to) D(std::move(*Get<D>(from)));
          Get<D>(from)->~D();
        } else {
          *reinterpret_cast<D**>(to) = *reinterpret_cast<D**>(from);
        }
      },
      [](void* s) noexcept {
        if constexpr (kFitsInline<D>) {
          Get<D>(s)->~D();
        } else {
          delete Get<D>(s);
        }
      }};
  void MoveFrom(UniqueFunction& other) noexcept {
    if (other.ops_ != nullptr) {
      other.ops_->move(storage_, other.storage_);
      ops_ = std::exchange(other.ops_, nullptr);
    }
  }

  alignas(std::max_align_t) unsigned char storage_[kInline];
  const Ops* ops_ = nullptr;
};

}  // namespace Keel::Core
