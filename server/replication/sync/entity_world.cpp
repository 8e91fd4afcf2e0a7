/*
 * Builds archetypes from component values, files a copy of each finished builder under a one-byte
 * id, and creates entities from that copy. A builder shows each new component type to its filters,
 * which may add further components to it; creation later replays the stored values and tags into a
 * rented batch.
 */
#include "server/replication/sync/entity_world.hpp"

#include "native/errors.hpp"

namespace Halyard::Relay {

void ArchetypeBuilder::add(std::int32_t structIndex, std::shared_ptr<const void> value,
                           void (*companion)(ArchetypeBuilder&)) {
  // A repeated type only has its value replaced and skips the filters, so a companion added by two
  // filters is still held once.
  if (types_.Has(structIndex)) {
    for (auto& c : components_)
      if (c.structIndex == structIndex) c.value = std::move(value);
    return;
  }
  // Recorded before the filters run, so that a filter adding the same type again takes the branch
  // above and does not recurse without end.
  types_.Add(structIndex);
  components_.push_back(Component{structIndex, std::move(value)});
  for (IArchetypeBuilderFilter* filter : filters_) filter->AcceptComponentType(*this, companion);
}

ArchetypeId EntityWorld::RegisterArchetype(std::string name, const ArchetypeBuilder& builder) {
  // An id is one byte: the 256th archetype gets 255, and one more would wrap to 0.
  if (archetypes_.size() >= 256) throw InvalidOperationException("Cannot register more than 256 archetypes");
  archetypes_.push_back(Registered{std::move(name), builder});
  return ArchetypeId(static_cast<std::uint8_t>(archetypes_.size() - 1));
}

const EntityWorld::Registered& EntityWorld::find(ArchetypeId id) const {
  if (id.Value >= archetypes_.size()) {
    throw ArgumentOutOfRangeException("archetype", "Archetype " + std::to_string(id.Value) + " is not registered.");
  }
  return archetypes_[id.Value];
}

std::string_view EntityWorld::ArchetypeName(ArchetypeId id) const { return find(id).name; }
const ArchetypeBuilder& EntityWorld::ArchetypeOf(ArchetypeId id) const { return find(id).builder; }

Ecs::Entity EntityWorld::CreateEntity(ArchetypeId archetype, const std::function<void(Ecs::CreateEntityBatch&)>& init,
                                      bool /*createdLocally*/) {
  // Looked up first, so an unknown id throws before a batch is rented.
  const Registered& registered = find(archetype);
  Ecs::CreateEntityBatch& batch = store_->rentBatch();
  for (const auto& c : registered.builder.Components()) batch.addValue(c.structIndex, c.value.get());
  batch.AddTags(registered.builder.GetTags());
  if (init) init(batch);
  return batch.CreateEntity();
}

}  // namespace Halyard::Relay
