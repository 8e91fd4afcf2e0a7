/*
 * Gives compiled and mod components ids from one counter and finds their entries by id, type or
 * name. The constructor adds the compiled types; mod components follow through
 * AddModComponentsFromSchema, which needs the created schema for their struct indexes. byId_ owns
 * the entries and the other maps hold only ids, so a lookup by type or name ends in byId_. The
 * registry passed in is kept by pointer and must outlive this object.
 */
#include "server/replication/sync/unified_component_registry.hpp"

#include "native/errors.hpp"
#include "server/replication/sync/registries.hpp"
#include "server/store/ecs/schema.hpp"

namespace Halyard::Relay {

namespace {
class BuildVisitor final : public ComponentTypeVisitor {
 public:
  explicit BuildVisitor(UnifiedComponentRegistry& registry) : registry_(&registry) {}
  void AcceptComponent(ComponentRegistryBase&, const TypeOps& type, const void*) override {
    registry_->Add(type, UnifiedComponentRegistry::CompiledKind);
  }

 private:
  UnifiedComponentRegistry* registry_;
};
}  // namespace

// all_ has to be set before the visit, since each Add() the visitor makes asks it for the type's
// indexed lookup.
UnifiedComponentRegistry::UnifiedComponentRegistry(AllComponentRegistry& all) : all_(&all) {
  BuildVisitor visitor(*this);
  all.Accept(visitor);
}

// Does nothing for a type without an index. For a type Owner indexed by Entity, the message asks
// for RegisterIndexedComponent<Owner, Entity>().
void UnifiedComponentRegistry::RefuseUnkeyedIndex(const TypeOps& type) {
  if (!type.indexed) return;
  const std::string name(type.name);
  const std::string value(type.indexValueName);
  throw InvalidOperationException(name + " is indexed by " + value + " but was registered without its key, so a lookup by " +
                                  value + " could never find it. Register it with RegisterIndexedComponent<" + name +
                                  ", " + value + ">() instead of RegisterComponent<" + name + ">().");
}

// `type` is kept by pointer, so it must outlive the entry. Adding the same type twice creates a
// second entry: the type and name maps then point to the newer id, while the older entry stays
// reachable by its own.
const UnifiedComponentEntry& UnifiedComponentRegistry::Add(const TypeOps& type, std::uint8_t kind) {
  const TypeOps* lookup = all_->IndexedLookup(type.type);
  // An indexed type with no indexed registration is refused before count_ moves, so a refusal uses
  // up no id.
  if (!lookup) RefuseUnkeyedIndex(type);
  auto entry = std::make_unique<UnifiedComponentEntry>();
  entry->type = &type;
  entry->ops = type.makeUnifiedOps ? type.makeUnifiedOps() : nullptr;
  if (lookup) {
    entry->find = lookup->findIndexed;
    entry->write = lookup->writeIndexed;
  }
  entry->unifiedId = count_++;
  // -1 marks an entry whose type has no struct index function.
  entry->structIndex = type.structIndex ? type.structIndex() : -1;
  entry->size = type.size;
  entry->kind = kind;
  const std::int32_t id = entry->unifiedId;
  byType_[type.type] = id;
  byName_[std::string(type.fullName)] = id;
  // The entry lives on the heap behind its unique_ptr, so the returned reference stays valid when
  // later additions make the map grow.
  return *(byId_[id] = std::move(entry));
}

// Records the name in byModName_ alone, so FindId() finds a mod component but ByName() and
// ByType() do not. The entry gets no ops, which sends AddToBuilder() down its index-and-size path.
const UnifiedComponentEntry& UnifiedComponentRegistry::AddModComponent(const std::string& typeFullName,
                                                                     std::int32_t structIndex,
                                                                     const Ecs::ModComponentInfo& info) {
  if (typeFullName.empty()) throw ArgumentException("A mod component must be added under its full type name.", "typeFullName");
  auto entry = std::make_unique<UnifiedComponentEntry>();
  entry->unifiedId = count_++;
  entry->structIndex = structIndex;
  entry->size = info.Stride();
  entry->isMod = true;
  entry->kind = 0;
  // Offset 56 of the descriptor: non-zero asks for Unreliable.
  entry->delivery = (info.words[7] & 0xffu) != 0 ? 4 : 2;
  entry->modInfo = info;
  entry->modName = typeFullName;
  const std::int32_t id = entry->unifiedId;
  byModName_[typeFullName] = id;
  return *(byId_[id] = std::move(entry));
}

namespace {
class ModVisitor final : public IComponentVisitor {
 public:
  explicit ModVisitor(UnifiedComponentRegistry& registry) : registry_(&registry) {}
  // Compiled types are skipped because the constructor has already added them; adding them again
  // would give them second ids.
  void AcceptComponent(ComponentRegistryBase&, const TypeOps&, const void*) override {}
  void AcceptModComponent(ComponentRegistryBase&, const std::string& name, const Ecs::ModComponentInfo& info) override {
    const auto& schema = Ecs::EntitySchemaHolder::Schema();
    const auto it = schema.schemaTypeByKey.find(name);
    // A missing name and a schema type that is not a component both end as null here, and so share
    // the exception below with a component that is not a mod's.
    const auto* component = it == schema.schemaTypeByKey.end() ? nullptr : dynamic_cast<const Ecs::ComponentType*>(it->second);
    if (!component || !component->IsModComponent()) {
      throw InvalidOperationException("Mod component '" + name +
                                      "' is not in the sealed schema. Every collected mod component should have been "
                                      "registered into it when the schema was created.");
    }
    registry_->AddModComponent(name, component->structIndex, info);
  }

 private:
  UnifiedComponentRegistry* registry_;
};
}  // namespace

// Meant to run once, after the schema exists: a second call would add every mod component again
// under new ids. If one is missing from the schema, the exception leaves those added before it in
// place.
void UnifiedComponentRegistry::AddModComponentsFromSchema() {
  ModVisitor visitor(*this);
  all_->Accept(visitor);
}

// Mod names are searched first, so a mod component hides a compiled one of the same full name.
// Returns -1 when neither map has the name.
std::int32_t UnifiedComponentRegistry::FindId(std::string_view name) const noexcept {
  const std::string key(name);
  if (const auto it = byModName_.find(key); it != byModName_.end()) return it->second;
  if (const auto it = byName_.find(key); it != byName_.end()) return it->second;
  return -1;
}

std::int32_t UnifiedComponentRegistry::GetId(std::string_view name) const {
  const std::int32_t id = FindId(name);
  if (id < 0) {
    throw KeyNotFoundException("No component is registered under the name '" + std::string(name) +
                               "'. This is complete as soon as it exists, so either the name is wrong or the component "
                               "was never registered.");
  }
  return id;
}

const UnifiedComponentEntry& UnifiedComponentRegistry::Require(std::int32_t id) const {
  const auto* entry = ById(id);
  if (!entry) throw KeyNotFoundException("The given key '" + std::to_string(id) + "' was not present in the dictionary.");
  return *entry;
}

// An unknown id throws in Require() before the builder is touched. Entries with ops add their
// concrete type; the rest are added by struct index and size alone.
void UnifiedComponentRegistry::AddToBuilder(Api::ECS::Worlds::ArchetypeBuilder& builder, std::int32_t id) const {
  const auto& entry = Require(id);
  if (entry.ops) {
    entry.ops->AddToArchetype(builder);
  } else {
    builder.Add(entry.structIndex, entry.size);
  }
}

const UnifiedComponentEntry* UnifiedComponentRegistry::ById(std::int32_t unifiedId) const {
  const auto it = byId_.find(unifiedId);
  return it == byId_.end() ? nullptr : it->second.get();
}

const UnifiedComponentEntry* UnifiedComponentRegistry::ByType(Ecs::TypeId type) const {
  const auto it = byType_.find(type);
  return it == byType_.end() ? nullptr : ById(it->second);
}

// Searches compiled names only and returns null on a miss; FindId() is the lookup that covers mod
// names as well.
const UnifiedComponentEntry* UnifiedComponentRegistry::ByName(std::string_view fullName) const {
  const auto it = byName_.find(std::string(fullName));
  return it == byName_.end() ? nullptr : ById(it->second);
}

}  // namespace Halyard::Relay
