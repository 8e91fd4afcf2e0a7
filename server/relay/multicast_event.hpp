// An event with several subscribers, called in subscription order. Subscribing and unsubscribing
// publish a new immutable list, so raising (from the network or loop thread) never locks and never
// sees a half-changed list; a handler removed during a raise may still receive that raise.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>
#include <utility>
#include <vector>

namespace Halyard::Relay {

template <typename Signature>
class MulticastEvent;

template <typename R, typename... Args>
class MulticastEvent<R(Args...)> {
 public:
  using Handler = std::function<R(Args...)>;
  using Token = std::uint64_t;

  Token Subscribe(Handler handler) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(current());
    const Token token = nextToken_++;
    next->emplace_back(token, std::move(handler));
    list_.store(std::move(next), std::memory_order_release);
    return token;
  }

  bool Unsubscribe(Token token) {
    std::lock_guard lock(mutex_);
    auto next = std::make_shared<List>(current());
    const auto removed = std::erase_if(*next, [&](const auto& entry) { return entry.first == token; });
    list_.store(std::move(next), std::memory_order_release);
    return removed > 0;
  }

  bool HasSubscribers() const {
    auto list = list_.load(std::memory_order_acquire);
    return list && !list->empty();
  }

  // Calls every handler; an error of one handler leaves the raise (the caller's boundary logs it).
  template <typename... A>
    requires std::is_void_v<R>
  void Raise(A&&... args) const {
    auto list = list_.load(std::memory_order_acquire);
    if (!list) return;
    for (const auto& entry : *list) entry.second(args...);
  }

  // The handlers as of now, for callers that collect results.
  std::vector<Handler> Handlers() const {
    std::vector<Handler> out;
    if (auto list = list_.load(std::memory_order_acquire))
      for (const auto& entry : *list) out.push_back(entry.second);
    return out;
  }

 private:
  using List = std::vector<std::pair<Token, Handler>>;
  List current() const {
    auto list = list_.load(std::memory_order_acquire);
    return list ? *list : List{};
  }

  std::mutex mutex_;
  Token nextToken_ = 1;
  std::atomic<std::shared_ptr<const List>> list_;
};

}  // namespace Halyard::Relay
