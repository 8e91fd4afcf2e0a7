// A small dependency container: singletons registered by type with a factory, built on first use
// (each exactly once, also when several threads ask at once) and kept until the provider goes;
// several registrations of one type resolve to the last, and getAll() returns them all in
// registration order. Hosted services are a list of factories the host resolves in order.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <typeindex>
#include <typeinfo>
#include <unordered_map>
#include <utility>
#include <vector>

#include "native/errors.hpp"

namespace Halyard::Core::Hosting {

class IHostedService;
class ServiceProvider;

class ServiceCollection {
 public:
  template <typename T>
  using Factory = std::function<std::shared_ptr<T>(ServiceProvider&)>;

  template <typename T>
  ServiceCollection& addSingleton(Factory<T> factory) {
    entries_[typeid(T)].push_back(
        [f = std::move(factory)](ServiceProvider& sp) -> std::shared_ptr<void> { return f(sp); });
    return *this;
  }
  template <typename T>
  ServiceCollection& addSingleton(std::shared_ptr<T> instance) {
    return addSingleton<T>([instance](ServiceProvider&) { return instance; });
  }
  // Serves T through the registration of TImpl (one shared instance for both).
  template <typename T, typename TImpl>
  ServiceCollection& addAlias();
  // Registers only when T has no registration yet.
  template <typename T>
  ServiceCollection& tryAddSingleton(Factory<T> factory) {
    if (!isRegistered<T>()) addSingleton<T>(std::move(factory));
    return *this;
  }
  template <typename T>
  bool isRegistered() const {
    return entries_.contains(typeid(T));
  }
  // Hosted services start in the order added and stop in reverse.
  template <typename T>
  ServiceCollection& addHostedService(Factory<T> factory) {
    hosted_.push_back([f = std::move(factory)](ServiceProvider& sp) -> std::shared_ptr<IHostedService> { return f(sp); });
    return *this;
  }
  // A hosted service that is also a singleton registered as T (the same instance).
  template <typename T>
  ServiceCollection& addHostedSingleton();

 private:
  friend class ServiceProvider;
  using ErasedFactory = std::function<std::shared_ptr<void>(ServiceProvider&)>;
  std::unordered_map<std::type_index, std::vector<ErasedFactory>> entries_;
  std::vector<std::function<std::shared_ptr<IHostedService>(ServiceProvider&)>> hosted_;
};

class ServiceProvider {
 public:
  explicit ServiceProvider(ServiceCollection services);
  ~ServiceProvider();
  ServiceProvider(const ServiceProvider&) = delete;
  ServiceProvider& operator=(const ServiceProvider&) = delete;

  // Null when T is not registered.
  template <typename T>
  std::shared_ptr<T> get() {
    return std::static_pointer_cast<T>(resolve(typeid(T), false, npos));
  }
  // Raises InvalidOperationException when T is not registered.
  template <typename T>
  std::shared_ptr<T> getRequired() {
    return std::static_pointer_cast<T>(resolve(typeid(T), true, npos));
  }
  template <typename T>
  std::vector<std::shared_ptr<T>> getAll() {
    std::vector<std::shared_ptr<T>> all;
    for (std::size_t i = 0, n = registrationCount(typeid(T)); i < n; ++i) {
      all.push_back(std::static_pointer_cast<T>(resolve(typeid(T), true, i)));
    }
    return all;
  }
  template <typename T>
  bool isRegistered() const {
    return registrationCount(typeid(T)) > 0;
  }
  // The hosted services, built in registration order.
  std::vector<std::shared_ptr<IHostedService>> hostedServices();

 private:
  static constexpr std::size_t npos = static_cast<std::size_t>(-1);
  struct Slot;
  std::shared_ptr<void> resolve(std::type_index type, bool required, std::size_t index);
  std::size_t registrationCount(std::type_index type) const;

  ServiceCollection services_;
  std::recursive_mutex mutex_;  // factories resolve their own dependencies on the same thread
  std::unordered_map<std::type_index, std::vector<std::unique_ptr<Slot>>> slots_;
  std::vector<std::shared_ptr<IHostedService>> hostedInstances_;
  bool hostedBuilt_ = false;
};

template <typename T, typename TImpl>
ServiceCollection& ServiceCollection::addAlias() {
  return addSingleton<T>([](ServiceProvider& sp) -> std::shared_ptr<T> { return sp.getRequired<TImpl>(); });
}

template <typename T>
ServiceCollection& ServiceCollection::addHostedSingleton() {
  return addHostedService<T>([](ServiceProvider& sp) { return sp.getRequired<T>(); });
}

}  // namespace Halyard::Core::Hosting
