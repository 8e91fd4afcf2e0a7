/*
 * Lets mods register, extend and look up the world's archetypes and tag them. Each slot runs its
 * body inside guarded or guardedVoid, calls requireLoopThread first and then does its work, with
 * changes going to the store of deps_.world. Component ids reach a builder through addComponents,
 * which both registering and modifying use. Names arrive as NativeString256 and are turned into
 * std::string before a lookup.
 */
#include "server/mods/host/mod_host_functions.hpp"

#include "native/errors.hpp"
#include "server/mods/host/mod_host_slot_guards.hpp"
#include "server/replication/sync/unified_component_registry.hpp"
#include "server/store/ecs/schema.hpp"
#include "server/store/world/archetype_builder.hpp"
#include "server/store/world/store.hpp"

namespace Halyard::Relay::Server::Mods::Host {

// ---- archetypes

void ModHostFunctions::addComponents(Api::ECS::Worlds::ArchetypeBuilder& builder,
                                     const Mp::NativeList<std::int32_t>& list) const {
  // An uncreated list is an error, but a created list with no items is accepted and adds nothing
  // to the builder.
  if (!list.IsCreated()) throw InvalidOperationException("NativeList is not created");
  for (std::int32_t i = 0; i < list.Count(); ++i) deps_.registry->AddToBuilder(builder, list[i]);
}

Mp::ArchetypeIdValue ModHostFunctions::RegisterArchetype(NativeString256 name, Mp::NativeList<std::int32_t> components) noexcept {
  return guarded("RegisterArchetype", Mp::ArchetypeIdValue{255}, [&]() -> Mp::ArchetypeIdValue {
    requireLoopThread();
    auto& store = deps_.world->Store();
    // Id 255 is the slot's failure answer, so it is never handed to a mod's archetype: the store's
    // ids, not the entity store's archetypes, decide.
    if (store.RegisteredArchetypeCount() >= 255) {
      throw InvalidOperationException("A mod archetype would take id 255, the answer for a failed registration; the "
                                      "world holds at most 255 archetypes a mod can use (ids 0 to 254).");
    }
    auto builder = std::make_shared<Api::ECS::Worlds::ArchetypeBuilder>();
    addComponents(*builder, components);
    const std::string text = name.ToManaged();
    ArchetypeId existing{};
    ArchetypeId id{};
    // An empty name skips the name lookup and goes straight to RegisterArchetypeCore. A taken name
    // ends up on the same unnamed path after the error is logged, so the mod still gets a new,
    // usable id and never the id of the existing archetype.
    if (text.empty()) {
      id = store.RegisterArchetypeCore(builder);
    } else if (store.TryGetArchetypeId(text, existing)) {
      deps_.logger.error("Mod archetype name '{Name}' is already registered as {Existing}; registering it unnamed, so "
                         "its entities will not be saved. Namespace mod archetype names, e.g. \"MyMod:Chest\".",
                         text, static_cast<std::int32_t>(existing.Value));
      id = store.RegisterArchetypeCore(builder);
    } else {
      id = store.RegisterArchetype(text, builder);
    }
    return id.Value;
  });
}

void ModHostFunctions::ModifyArchetype(Mp::ArchetypeIdValue archetype, Mp::NativeList<std::int32_t> components) noexcept {
  guardedVoid("ModifyArchetype", [&] {
    requireLoopThread();
    // addComponents makes the same check, but testing here refuses a bad list before
    // ModifyArchetype is entered at all.
    if (!components.IsCreated()) throw InvalidOperationException("NativeList is not created");
    deps_.world->Store().ModifyArchetype(ArchetypeId(archetype), [&](Api::ECS::Worlds::ArchetypeBuilder& builder) {
      addComponents(builder, components);
    });
  });
}

std::int32_t ModHostFunctions::ResolveArchetype(NativeString256 shape) noexcept {
  return guarded("ResolveArchetype", std::int32_t{-1}, [&]() -> std::int32_t {
    requireLoopThread();
    ArchetypeId id{};
    // Without a shapes table the && stops before TryResolve, so the answer is -1, the same as for
    // an unknown shape.
    return deps_.shapes && deps_.shapes->TryResolve(shape.ToManaged(), id) ? id.Value : -1;
  });
}

Mp::ByteFlag ModHostFunctions::AddArchetypeTag(Mp::ArchetypeIdValue archetype, NativeString256 tagFullName) noexcept {
  return guarded("AddArchetypeTag", Mp::ByteFlag{0}, [&]() -> Mp::ByteFlag {
    requireLoopThread();
    const std::string name = tagFullName.ToManaged();
    const auto& schema = Ecs::EntitySchemaHolder::Schema();
    const Ecs::TagType* found = nullptr;
    for (const auto* tag : schema.tags) {
      // The match is on the exact full name, and null entries in the schema's tag list are
      // skipped.
      if (tag && tag->fullName == name) {
        found = tag;
        break;
      }
    }
    if (!found) {
      deps_.logger.error("A mod asked for the tag {Tag}, which this game's ECS does not know", name);
      // An unknown tag answers 0, the same value as the guard's failure answer, and leaves the
      // archetype unmodified.
      return 0;
    }
    Ecs::Tags tags;
    tags.Add(found->tagIndex);
    deps_.world->Store().ModifyArchetype(ArchetypeId(archetype),
                                         [&](Api::ECS::Worlds::ArchetypeBuilder& builder) { builder.AddTags(tags); });
    return 1;
  });
}

}  // namespace Halyard::Relay::Server::Mods::Host
