/*
 * Resolves services by type, building each registration on demand and keeping the instance in a
 * slot of its own. A factory receives the provider and resolves its dependencies through it, so
 * resolve() re-enters itself on the same thread under the recursive mutex. Hosted services are
 * built together on the first request and kept in a separate list.
 */
#include "server/core/host/service_provider.hpp"

#include <cxxabi.h>

#include <cstdlib>

#include "server/core/host/hosted_service.hpp"

namespace Halyard::Core::Hosting {
namespace {

std::string typeName(std::type_index type) {
  int status = 0;
  // The demangled name is allocated with malloc, hence the free() below, which accepts null.
  char* demangled = abi::__cxa_demangle(type.name(), nullptr, nullptr, &status);
  std::string name = status == 0 && demangled ? demangled : type.name();
  std::free(demangled);
  return name;
}

}  // namespace

struct ServiceProvider::Slot {
  std::shared_ptr<void> instance;
  bool building = false;
};

ServiceProvider::ServiceProvider(ServiceCollection services) : services_(std::move(services)) {}

ServiceProvider::~ServiceProvider() {
  // Hosted services go first: they may hold on to the singletons.
  hostedInstances_.clear();
}

std::size_t ServiceProvider::registrationCount(std::type_index type) const {
  const auto it = services_.entries_.find(type);
  return it == services_.entries_.end() ? 0 : it->second.size();
}

std::shared_ptr<void> ServiceProvider::resolve(std::type_index type, bool required, std::size_t index) {
  std::lock_guard lock(mutex_);
  const auto entry = services_.entries_.find(type);
  if (entry == services_.entries_.end() || entry->second.empty()) {
    if (!required) return nullptr;
    throw InvalidOperationException("No service for type '" + typeName(type) + "' has been registered.");
  }
  const std::size_t count = entry->second.size();
  // npos selects the latest registration: with three of them, index 2.
  if (index == npos) index = count - 1;
  auto& slots = slots_[type];
  if (slots.size() < count) slots.resize(count);
  if (!slots[index]) slots[index] = std::make_unique<Slot>();
  // The reference stays good while the factory runs: nested calls may grow or rehash the slot
  // tables, but the Slot itself sits behind a unique_ptr.
  Slot& slot = *slots[index];
  if (slot.instance) return slot.instance;
  // Reached when a factory, directly or through others, asks for the service it is building; the
  // mutex keeps other threads from seeing this flag set.
  if (slot.building) {
    throw InvalidOperationException("A circular dependency was detected for the service of type '" + typeName(type) +
                                    "'.");
  }
  slot.building = true;
  try {
    auto instance = entry->second[index](*this);
    slot.building = false;
    slot.instance = std::move(instance);
  } catch (...) {
    slot.building = false;  // a failed build is tried again on the next request
    throw;
  }
  return slot.instance;
}

std::vector<std::shared_ptr<IHostedService>> ServiceProvider::hostedServices() {
  std::lock_guard lock(mutex_);
  if (!hostedBuilt_) {
    // Built into a local list, so a factory that throws leaves the member empty and the next call
    // starts over.
    std::vector<std::shared_ptr<IHostedService>> built;
    for (auto& factory : services_.hosted_) built.push_back(factory(*this));
    hostedInstances_ = std::move(built);
    hostedBuilt_ = true;
  }
  return hostedInstances_;
}

}  // namespace Halyard::Core::Hosting
