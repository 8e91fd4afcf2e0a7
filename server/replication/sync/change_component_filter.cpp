/*
 * Keeps one process-wide, mutex-guarded table from a component's type id to its companion's
 * operations, and adds the companion to a builder that reports the component. An owner absent from
 * the table at that moment gets nothing from the call.
 */
#include "server/replication/sync/change_component_filter.hpp"

#include <mutex>
#include <unordered_map>

#include "server/replication/sync/type_ops.hpp"

namespace Halyard::Relay {

namespace {
std::mutex& companionsMutex() {
  static std::mutex m;
  return m;
}
std::unordered_map<Ecs::TypeId, const TypeOps*>& companions() {
  static std::unordered_map<Ecs::TypeId, const TypeOps*> map;
  return map;
}

const TypeOps* companionOf(Ecs::TypeId owner) {
  std::lock_guard guard(companionsMutex());
  auto it = companions().find(owner);
  return it == companions().end() ? nullptr : it->second;
}
}  // namespace

void ChangeComponentArchetypeFilter::RegisterCompanion(Ecs::TypeId owner, const TypeOps& companion) {
  std::lock_guard guard(companionsMutex());
  // The first registration of an owner wins. Only the address is kept, so the companion must
  // outlive later lookups.
  companions().try_emplace(owner, &companion);
}

void ChangeComponentArchetypeFilter::AcceptComponentType(ArchetypeBuilder& builder, const ComponentTypeInfo& type) {
  const TypeOps* companion = companionOf(type.type);
  // A builder replayed into this filter again (a second registration) already holds it.
  if (companion == nullptr || builder.containsType(companion->type)) return;
  companion->addToBuilder(builder, nullptr);
}

}  // namespace Halyard::Relay
