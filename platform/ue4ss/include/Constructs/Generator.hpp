// UE4SS stand-in: the lazily resumed sequence its reflection walks return (range-for over it; each
// step resumes the coroutine to its next co_yield).
#pragma once

#include <coroutine>
#include <cstddef>
#include <iterator>
#include <memory>
#include <utility>

namespace RC {

// Turns a coroutine's co_yields into a single-pass range. The promise holds just the latest value,
// which the next step overwrites; iterators read it through a non-owning handle, while the
// Generator owns the coroutine frame, so iterators must not outlive it. Call begin() once per
// sequence, since it resumes the body.
template <typename T>
struct Generator {
  struct promise_type;
  using handle_type = std::coroutine_handle<promise_type>;

  struct promise_type {
    T value{};
    Generator get_return_object() { return Generator(handle_type::from_promise(*this)); }
    std::suspend_always initial_suspend() { return {}; }
    // Keeps the frame alive after the body ends, so done() can still be asked and the destructor
    // can destroy it.
    std::suspend_always final_suspend() noexcept { return {}; }
    // Rethrows out of resume(), so the body's exception reaches the caller of begin() or
    // operator++.
    void unhandled_exception() { throw; }
    template <typename From>
    std::suspend_always yield_value(From&& from) {
      value = std::forward<From>(from);
      return {};
    }
    void return_void() {}
  };

  struct iterator {
    using iterator_category = std::input_iterator_tag;
    using value_type = T;
    using difference_type = std::ptrdiff_t;
    using pointer = const T*;
    using reference = const T&;

    iterator() = default;
    explicit iterator(handle_type h) : handle(h) {}
    bool operator==(const iterator& other) const { return handle == other.handle; }
    bool operator!=(const iterator& other) const { return !(*this == other); }
    iterator& operator++() {
      handle.resume();
      // A null handle compares equal to end(), which stops the loop.
      if (handle.done()) handle = nullptr;
      return *this;
    }
    const T& operator*() const { return handle.promise().value; }
    const T* operator->() const { return std::addressof(operator*()); }

   private:
    handle_type handle;
  };

  explicit Generator(handle_type h) : handle(h) {}
  Generator(const Generator&) = delete;
  Generator& operator=(const Generator&) = delete;
  // Empties the source, so one owner destroys the frame.
  Generator(Generator&& other) noexcept : handle(std::exchange(other.handle, {})) {}
  ~Generator() {
    if (handle) handle.destroy();
  }

  // Runs to the first yield: an empty sequence gives end() at once.
  iterator begin() const {
    if (!handle) return {};
    handle.resume();
    return handle.done() ? iterator{} : iterator{handle};
  }
  iterator end() const { return {}; }

 private:
  handle_type handle;
};

}  // namespace RC
