#include "server/replication/sync/unified_component_registry.hpp"

#include "native/errors.hpp"
#include "server/replication/sync/registries.hpp"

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

UnifiedComponentRegistry::UnifiedComponentRegistry(AllComponentRegistry& all) : all_(&all) {
  BuildVisitor visitor(*this);
  all.Accept(visitor);
}

void UnifiedComponentRegistry::RefuseUnkeyedIndex(const TypeOps& type) {
  if (!type.indexed) return;
  const std::string name(type.name);
  const std::string value(type.indexValueName);
  throw InvalidOperationException(name + " is indexed by " + value + " but was registered without its key, so a lookup by " +
                                  value + " could never find it. Register it with RegisterIndexedComponent<" + name +
                                  ", " + value + ">() instead of RegisterComponent<" + name + ">().");
}

const UnifiedComponentEntry& UnifiedComponentRegistry::Add(const TypeOps& type, std::uint8_t kind) {
  const TypeOps* lookup = all_->IndexedLookup(type.type);
  if (!lookup) RefuseUnkeyedIndex(type);
  auto entry = std::make_unique<UnifiedComponentEntry>();
  entry->type = &type;
  entry->ops = type.makeUnifiedOps ? type.makeUnifiedOps() : nullptr;
  if (lookup) {
    entry->find = lookup->findIndexed;
    entry->write = lookup->writeIndexed;
  }
  entry->unifiedId = count_++;
  entry->structIndex = type.structIndex ? type.structIndex() : -1;
  entry->size = type.size;
  entry->kind = kind;
  const std::int32_t id = entry->unifiedId;
  byType_[type.type] = id;
  byName_[std::string(type.fullName)] = id;
  return *(byId_[id] = std::move(entry));
}

const UnifiedComponentEntry* UnifiedComponentRegistry::ById(std::int32_t unifiedId) const {
  const auto it = byId_.find(unifiedId);
  return it == byId_.end() ? nullptr : it->second.get();
}

const UnifiedComponentEntry* UnifiedComponentRegistry::ByType(Ecs::TypeId type) const {
  const auto it = byType_.find(type);
  return it == byType_.end() ? nullptr : ById(it->second);
}

const UnifiedComponentEntry* UnifiedComponentRegistry::ByName(std::string_view fullName) const {
  const auto it = byName_.find(std::string(fullName));
  return it == byName_.end() ? nullptr : ById(it->second);
}

}  // namespace Halyard::Relay
