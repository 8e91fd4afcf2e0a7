// A bounded first-in first-out channel for live feeds: any number of writers, one reader. A write
// never blocks: when the queue is full the oldest item is discarded to make room. A closed channel
// refuses writes; its reader still drains what is queued and then sees the end. The reader either
// blocks (Read with a stop token) or registers a wake-up callback that runs after every write and
// at close, so an asynchronous reader (a web stream's strand) can post itself without holding a
// thread.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

#include "native/errors.hpp"

namespace Halyard::Core {

template <typename T>
class BoundedChannel {
 public:
  explicit BoundedChannel(std::size_t capacity) : capacity_(capacity) {
    if (capacity == 0) throw ArgumentOutOfRangeException("capacity", "Capacity must be at least 1.");
  }
  BoundedChannel(const BoundedChannel&) = delete;
  BoundedChannel& operator=(const BoundedChannel&) = delete;

  // False once closed; a full queue drops its oldest item instead of refusing.
  bool TryWrite(T item) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      if (items_.size() >= capacity_) items_.pop_front();
      items_.push_back(std::move(item));
      wake = wake_;
    }
    changed_.notify_one();
    if (wake) wake();
    return true;
  }

  // Refuses further writes; the reader ends after draining. Idempotent.
  void Close() {
    std::function<void()> wake;
    {
      std::lock_guard lock(mutex_);
      if (closed_) return;
      closed_ = true;
      wake = wake_;
    }
    changed_.notify_all();
    if (wake) wake();
  }

  std::optional<T> TryRead() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Waits for an item; none once the channel is closed and drained, or when `stop` is requested.
  std::optional<T> Read(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, stop, [&] { return !items_.empty() || closed_; });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    return item;
  }

  // Closed and nothing left to read.
  bool IsCompleted() const {
    std::lock_guard lock(mutex_);
    return closed_ && items_.empty();
  }
  bool IsClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }
  std::size_t Count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  std::size_t Capacity() const noexcept { return capacity_; }

  // Called (outside the channel's lock, on the writer's thread) after each write and at close.
  // Called once at once when something is already waiting, so no wake-up is missed.
  void SetWakeup(std::function<void()> wake) {
    bool pending;
    {
      std::lock_guard lock(mutex_);
      wake_ = wake;
      pending = !items_.empty() || closed_;
    }
    if (pending && wake) wake();
  }

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::condition_variable_any changed_;
  std::deque<T> items_;
  bool closed_ = false;
  std::function<void()> wake_;
};

template <typename T>
using ChannelReader = std::shared_ptr<BoundedChannel<T>>;

}  // namespace Halyard::Core
