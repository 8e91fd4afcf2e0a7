/*
 * Gives networked component types their ids and files them by full name with their delivery
 * method. Compiled and mod components follow the same path: check the delivery, peek at the next
 * id, refuse sealed or duplicate registrations, file the name, take the id, and hand the type to
 * the base registry, which shows it to the filters. Lookups afterwards go through the name map.
 */
#include "server/replication/sync/registries.hpp"

#include <fmt/format.h>

#include "native/errors.hpp"
#include "server/core/logging/log_value.hpp"

namespace Halyard::Relay {

NetworkedComponentRegistry::NetworkedComponentRegistry(Core::Logger logger,
                                                       const std::vector<INetworkedComponentRegistration*>& registrations)
    : IdComponentRegistryBase("INetworkedComponentRegistry"), logger_(std::move(logger)) {
  // Runs in the body, once the logger and both maps exist, because the registrations call back
  // into this object.
  build(*this, registrations);
}

void NetworkedComponentRegistry::RequireDeltaSafe(DeliveryMethod delivery, std::string_view name) {
  if (delivery == DeliveryMethod::ReliableOrdered || delivery == DeliveryMethod::Unreliable) return;
  throw ArgumentException(fmt::format("{0} is registered with {1}. A networked component takes Unreliable, for a value "
                                      "that is ",
                                      name, deliveryMethodName(delivery)) +
                              "sent again whenever it changes, or ReliableOrdered for anything else.",
                          "deliveryMethod");
}

// registerNetworked calls this after RequireDeltaSafe, so Unreliable is the only method left for
// it to refuse there. Mod components come without TypeOps and do not pass through it.
void NetworkedComponentRegistry::RequireInternedSafe(const TypeOps& type, DeliveryMethod delivery) {
  if (delivery == DeliveryMethod::ReliableOrdered || !type.interned) return;
  throw ArgumentException(
      fmt::format("{0} is registered with {1}, but has a field marked [Interned], which ", type.fullName,
                  deliveryMethodName(delivery)) +
          "needs ReliableOrdered.",
      "deliveryMethod");
}

namespace {
[[noreturn]] void duplicateKey(std::string_view key) {
  throw ArgumentException("An item with the same key has already been added. Key: " + std::string(key), "");
}
}  // namespace

void NetworkedComponentRegistry::registerNetworked(const TypeOps& type, DeliveryMethod delivery) {
  RequireDeltaSafe(delivery, type.fullName);
  RequireInternedSafe(type, delivery);
  // Only a peek: a registration refused by the checks below uses up no id.
  const NetworkedComponentId id(NextId());
  refuseWhenSealed(type.name);
  if (NextId() == 255) TakeId();  // the 256th id is refused before anything is filed
  if (byName_.contains(std::string(type.fullName))) duplicateKey(type.fullName);
  byName_.emplace(std::string(type.fullName), Registered{delivery, id});
  byId_[id.Value] = &type;
  logger_.debug("Registered networked component {Id}: {ComponentType} ({ComponentFullName}) delivery {DeliveryMethod}",
                id.Value, type.name, type.fullName, Core::LogValue::scalar(std::string(deliveryMethodName(delivery))));
  // Taken before the base call, since that call runs the filters, and anything they register must
  // find the counter already moved on.
  TakeId();
  RegisterComponentImpl(type, type.makeDefault());
}

NetworkedComponentRegistry& NetworkedComponentRegistry::RegisterModComponent(const std::string& typeFullName,
                                                                             DeliveryMethod delivery,
                                                                             const Ecs::ModComponentInfo& info) {
  RequireDeltaSafe(delivery, typeFullName);
  const NetworkedComponentId id(NextId());
  refuseWhenSealed(typeFullName);
  if (NextId() == 255) TakeId();
  // Both kinds of component share byName_, so a mod component cannot take the name of a compiled
  // one, or the reverse.
  if (byName_.contains(typeFullName)) duplicateKey(typeFullName);
  byName_.emplace(typeFullName, Registered{delivery, id});
  logger_.information("Registered networked mod component {Id}: {ComponentFullName} delivery {DeliveryMethod}",
                      id.Value, typeFullName, Core::LogValue::scalar(std::string(deliveryMethodName(delivery))));
  TakeId();
  RegisterModComponentImpl(info, typeFullName);
  return *this;
}

const NetworkedComponentRegistry::Registered& NetworkedComponentRegistry::lookup(std::string_view fullName) const {
  // The map's hash takes std::string only, hence the copy. The returned reference survives later
  // registrations, as unordered_map does not move its elements when it rehashes.
  auto it = byName_.find(std::string(fullName));
  if (it == byName_.end()) {
    throw KeyNotFoundException("The given key '" + std::string(fullName) + "' was not present in the dictionary.");
  }
  return it->second;
}

void ChangeComponentRegistration::Register(AllComponentRegistry& registry) {
  // With tracking off, no filter is installed, so no companions are added from here.
  if (enabled_) registry.RegisterFilter(std::make_shared<Filter>());
}

}  // namespace Halyard::Relay
