// Live-feed subscribers keyed by a random GUID, each with its own bounded channel. The map is
// copy-on-write behind an atomic pointer: publishing walks a snapshot without a lock (a subscriber
// added or removed meanwhile may or may not get that item); subscribing and unsubscribing take a
// small lock among themselves.
#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "server/core/bounded_channel.hpp"
#include "server/core/guid.hpp"

namespace Halyard::Core {

template <typename T>
struct Subscription {
  Guid Id;
  ChannelReader<T> Reader;
};

template <typename T>
class SubscriberMap {
 public:
  using Map = std::map<Guid, std::shared_ptr<BoundedChannel<T>>>;

  explicit SubscriberMap(std::size_t channelCapacity) : capacity_(channelCapacity), map_(std::make_shared<const Map>()) {}

  Subscription<T> Subscribe() {
    auto channel = std::make_shared<BoundedChannel<T>>(capacity_);
    const Guid id = Guid::newGuid();
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<Map>(*map_.load(std::memory_order_acquire));
    next->emplace(id, channel);
    map_.store(std::move(next), std::memory_order_release);
    return {id, channel};
  }

  // Removes the subscriber and closes its channel (its reader drains and ends). Unknown ids: nothing.
  void Unsubscribe(const Guid& id) {
    auto channel = remove(id);
    if (channel) channel->Close();
  }

  // Offers `item` to every subscriber; calls onRefused(id) for each whose channel refused it (it was
  // closed) after removing that subscriber.
  template <typename OnRefused>
  void Publish(const T& item, OnRefused&& onRefused) {
    const auto snapshot = map_.load(std::memory_order_acquire);
    if (snapshot->empty()) return;
    for (const auto& [id, channel] : *snapshot) {
      if (!channel->TryWrite(item)) {
        remove(id);
        onRefused(id);
      }
    }
  }

  std::size_t Count() const { return map_.load(std::memory_order_acquire)->size(); }

 private:
  std::shared_ptr<BoundedChannel<T>> remove(const Guid& id) {
    std::lock_guard lock(mutex_);
    const auto current = map_.load(std::memory_order_acquire);
    const auto it = current->find(id);
    if (it == current->end()) return nullptr;
    auto channel = it->second;
    auto next = std::make_shared<Map>(*current);
    next->erase(id);
    map_.store(std::move(next), std::memory_order_release);
    return channel;
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::atomic<std::shared_ptr<const Map>> map_;
};

}  // namespace Halyard::Core
