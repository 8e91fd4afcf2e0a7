// Numbers the component types the mod bridge can name: every compiled component of the
// all-component registry (kind 2, in registration order) and whatever is added later. Each entry
// carries the type's chunk walk and archetype step, its indexed find and write (none when it is
// not indexed), its struct index and its size; entries are found by unified id, by type and by
// full type name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/replication/sync/type_ops.hpp"
#include "server/replication/sync/unified_component_ops.hpp"

namespace Halyard::Relay {

class AllComponentRegistry;

struct UnifiedComponentEntry {
  const TypeOps* type = nullptr;  // null for a mod component
  std::unique_ptr<IUnifiedComponentOps> ops;  // chunk walk and archetype step
  bool (*find)(Ecs::EntityStore& store, const void* value, Ecs::Entity& found) = nullptr;
  bool (*write)(const Ecs::Entity& entity, const void* data) = nullptr;
  std::int32_t unifiedId = 0;
  std::int32_t structIndex = 0;
  std::int32_t size = 0;
  std::uint8_t kind = 0;
  // Mod components: their descriptor (the replication functions live in it) and delivery byte.
  bool isMod = false;
  std::uint8_t delivery = 2;
  Ecs::ModComponentInfo modInfo;
  std::string modName;
};

class UnifiedComponentRegistry {
 public:
  // The kind of the compiled components the build visitor adds.
  static constexpr std::uint8_t CompiledKind = 2;

  // Adds every compiled component type of the registry, in its registration order.
  explicit UnifiedComponentRegistry(AllComponentRegistry& all);
  UnifiedComponentRegistry(const UnifiedComponentRegistry&) = delete;
  UnifiedComponentRegistry& operator=(const UnifiedComponentRegistry&) = delete;

  // The next unified id goes to T; a later entry for the same type or name replaces the earlier
  // filing. An indexed type the all-component registry holds without its key is refused.
  template <class T>
  const UnifiedComponentEntry& Add(std::uint8_t kind);
  const UnifiedComponentEntry& Add(const TypeOps& type, std::uint8_t kind);

  // A mod component under its full type name, at the struct index the sealed schema gave it.
  const UnifiedComponentEntry& AddModComponent(const std::string& typeFullName, std::int32_t structIndex,
                                               const Ecs::ModComponentInfo& info);
  // Adds the mod components the all-component registry holds, at the schema's struct indexes; a
  // name the schema lacks is refused.
  void AddModComponentsFromSchema();

  // Mod names first, then managed full names; GetId throws KeyNotFoundException, FindId gives -1.
  std::int32_t GetId(std::string_view name) const;
  std::int32_t FindId(std::string_view name) const noexcept;
  // Adds component `id` to an archetype being built: a managed type as itself, a mod component
  // by its struct index and stride. KeyNotFoundException for an unknown id.
  void AddToBuilder(Api::ECS::Worlds::ArchetypeBuilder& builder, std::int32_t id) const;
  // The entry of `id`, or KeyNotFoundException.
  const UnifiedComponentEntry& Require(std::int32_t id) const;

  const UnifiedComponentEntry* ById(std::int32_t unifiedId) const;
  const UnifiedComponentEntry* ByType(Ecs::TypeId type) const;
  const UnifiedComponentEntry* ByName(std::string_view fullName) const;
  std::int32_t Count() const noexcept { return count_; }

  // Nothing for a type that is not indexed; an invalid-operation error for an indexed one, whose
  // lookup by value could never find it without its key.
  static void RefuseUnkeyedIndex(const TypeOps& type);

 private:
  AllComponentRegistry* all_;
  std::int32_t count_ = 0;
  std::unordered_map<std::int32_t, std::unique_ptr<UnifiedComponentEntry>> byId_;
  std::unordered_map<Ecs::TypeId, std::int32_t> byType_;
  std::unordered_map<std::string, std::int32_t> byName_;
  std::unordered_map<std::string, std::int32_t> byModName_;
};

template <class T>
const UnifiedComponentEntry& UnifiedComponentRegistry::Add(std::uint8_t kind) {
  return Add(typeOpsOf<T>(), kind);
}

}  // namespace Halyard::Relay
