/*
 * Keeps the registered components in order and shows them to visitors. Both registration paths
 * check for sealing and duplicates, then end in addEntry, which stores the entry and passes it to
 * the standing filters. RegisterFilter covers the other direction by replaying the entries already
 * stored, while Accept is a single walk for a visitor that is not kept.
 */
#include "server/replication/sync/registry_base.hpp"

#include "native/errors.hpp"

namespace Halyard::Relay {

void ComponentRegistryBase::refuseWhenSealed(std::string_view name) const {
  if (!sealed_) return;
  throw InvalidOperationException(
      selfName_ + " finished construction, so " + std::string(name) +
      " cannot be registered any more. Components are registered by the registrations the registry is built "
      "from, and anything holding the finished registry is entitled to assume the set is complete.");
}

ComponentRegistryBase& ComponentRegistryBase::RegisterComponentImpl(const TypeOps& type,
                                                                    std::shared_ptr<const void> defaultValue) {
  refuseWhenSealed(type.name);
  if (typeSet_.contains(type.type)) {
    throw InvalidOperationException(
        std::string(type.fullName) + " is already registered on " + selfName_ +
        ". A component type belongs to exactly one registration: shared components to the default one, a game's "
        "own to that game's, and mod-declared ones to the mod registration.");
  }
  // Recorded before addEntry runs the filters, so a filter that registers this type again is
  // refused as a duplicate. Only the address of the TypeOps is kept, so it must outlive the
  // registry.
  typeSet_.insert(type.type);
  types_.push_back(&type);
  addEntry(Entry{&type, std::move(defaultValue), {}, {}});
  return *this;
}

ComponentRegistryBase& ComponentRegistryBase::RegisterComponentType(const TypeOps& type,
                                                                    std::shared_ptr<const void> instance) {
  return RegisterComponentImpl(type, instance ? std::move(instance) : type.makeDefault());
}

ComponentRegistryBase& ComponentRegistryBase::RegisterModComponentImpl(const Ecs::ModComponentInfo& info,
                                                                       const std::string& typeFullName) {
  refuseWhenSealed(typeFullName);
  // The insert is both the duplicate test and the filing. An empty name is kept out of the set and
  // gets its own error below.
  if (!typeFullName.empty() && !modNames_.insert(typeFullName).second) {
    throw InvalidOperationException("Mod component '" + typeFullName + "' is already registered on " + selfName_ +
                                    ". Two mods declaring the same component type, or one mod declaring it twice, "
                                    "would each get their own component id for what the schema holds once.");
  }
  if (typeFullName.empty()) {
    throw ArgumentException(
        "A mod component must be registered under its full type name. It has no managed type, so the name is the "
        "only thing that identifies it.",
        "typeFullName");
  }
  // The null type marks a mod entry; replay chooses the visitor method by it.
  addEntry(Entry{nullptr, nullptr, typeFullName, info});
  return *this;
}

void ComponentRegistryBase::addEntry(Entry entry) {
  entries_.push_back(std::move(entry));
  // By index: a filter may register further types (the change-component filter does).
  const std::size_t at = entries_.size() - 1;
  for (std::size_t f = 0; f < filters_.size(); ++f) {
    // A copy, because a filter that registers a type grows entries_ and may move its storage. Such
    // calls nest: if the first of two filters registers B on seeing A, both filters see B before
    // the second sees A.
    const Entry copy = entries_[at];
    replay(copy, *filters_[f]);
  }
}

ComponentRegistryBase& ComponentRegistryBase::RegisterFilter(std::shared_ptr<IComponentVisitor> visitor) {
  // Added before the replay, so types this filter registers meanwhile reach it through addEntry.
  // The loop walks a copy without them, so they are not shown twice.
  filters_.push_back(visitor);
  const std::vector<Entry> existing = entries_;
  for (const Entry& entry : existing) replay(entry, *visitor);
  return *this;
}

void ComponentRegistryBase::Accept(IComponentVisitor& visitor) {
  const std::size_t count = entries_.size();
  for (std::size_t i = 0; i < count; ++i) {
    replay(entries_[i], visitor);
    // A visitor given to Accept may not register anything; one that needs to must be a filter.
    if (entries_.size() != count) {
      throw InvalidOperationException("Collection was modified; enumeration operation may not execute.");
    }
  }
}

void ComponentRegistryBase::replay(const Entry& entry, IComponentVisitor& visitor) {
  if (entry.type) {
    visitor.AcceptComponent(*this, *entry.type, entry.defaultValue.get());
  } else {
    visitor.AcceptModComponent(*this, entry.modName, entry.modInfo);
  }
}

void IdComponentRegistryBase::TakeId() {
  // At 254 the counter still moves to 255; the next call throws instead of wrapping round to 0 and
  // reusing ids.
  if (nextId_ == 255) throw InvalidOperationException("Cannot register more than 255 components");
  ++nextId_;
}

}  // namespace Halyard::Relay
