/*
 * Keeps a recipe as an ordered list of entries and plays it back into visitors. The adding methods
 * funnel into addEntry, which appends and, unless told not to, shows the new entry to the
 * registered filters, whose own additions re-enter the same path. RegisterFilter brings a late
 * filter up to date, while Accept is the read pass and tolerates no additions.
 */
#include "server/store/world/archetype_builder.hpp"

namespace Halyard::Api::ECS::Worlds {

void ArchetypeBuilder::Entry::replay(ArchetypeBuilder& builder, IArchetypeBuilderCallback& callback) const {
  switch (kind) {
    case Kind::Component: callback.AcceptComponentType(builder, *component); break;
    case Kind::ComponentValue: callback.AcceptComponentType(builder, *component, value.get()); break;
    case Kind::Tag: callback.AcceptTag(builder, *tag); break;
    case Kind::Stride: callback.AcceptStrideComponent(builder, structIndex, byteSize); break;
    case Kind::TagSet: callback.AcceptTags(builder, tags); break;
  }
}

// Filters run depth first: with filters F and G, if F adds B while being shown A, B reaches both
// before G gets A. A filter that adds entries must therefore stop by itself, or the calls recurse
// without end.
ArchetypeBuilder& ArchetypeBuilder::addEntry(Entry entry, bool replayIntoFilters) {
  ++version_;
  entries_.push_back(std::move(entry));
  if (!replayIntoFilters) return *this;
  const Entry added = entries_.back();  // filters may add more entries meanwhile
  for (size_t i = 0; i < filters_.size(); ++i) {
    const std::shared_ptr<IArchetypeBuilderCallback> filter = filters_[i];
    added.replay(*this, *filter);
  }
  return *this;
}

ArchetypeBuilder& ArchetypeBuilder::Add(const Relay::Ecs::ComponentType& componentType) {
  if (componentType.IsModComponent()) return Add(componentType.structIndex, componentType.structSize);
  auto info = std::make_shared<ComponentTypeInfo>();
  info->type = componentType.type;
  info->name = componentType.name;
  info->structIndex = componentType.structIndex;
  // The entry holds only a raw pointer, so runtimeTypes_ keeps the info alive as long as the
  // builder.
  runtimeTypes_.push_back(info);
  return addEntry({Kind::Component, info.get(), nullptr, nullptr, 0, 0, {}}, true);
}

ArchetypeBuilder& ArchetypeBuilder::Add(int32_t structIndex, int32_t byteSize) {
  return addEntry({Kind::Stride, nullptr, nullptr, nullptr, structIndex, byteSize, {}}, true);
}

ArchetypeBuilder& ArchetypeBuilder::AddTags(const Tags& tags) {
  return addEntry({Kind::TagSet, nullptr, nullptr, nullptr, 0, 0, tags}, true);
}

bool ArchetypeBuilder::containsType(TypeId type) const {
  for (const Entry& entry : entries_) {
    // The kind is tested first because component is null in tag and stride entries.
    if ((entry.kind == Kind::Component || entry.kind == Kind::ComponentValue) && entry.component->type == type) {
      return true;
    }
  }
  return false;
}

void ArchetypeBuilder::RegisterFilter(std::shared_ptr<IArchetypeBuilderCallback> filter) {
  if (!filter) throw ArgumentNullException("filter");
  filters_.push_back(filter);
  // The filter is already in filters_, so whatever it adds during this replay reaches it through
  // addEntry. Walking the live list would show it those entries twice.
  const std::vector<Entry> copy = entries_;
  for (const Entry& entry : copy) entry.replay(*this, *filter);
}

void ArchetypeBuilder::Accept(IArchetypeBuilderCallback& callback) {
  const uint64_t version = version_;
  for (size_t i = 0; i < entries_.size(); ++i) {
    entries_[i].replay(*this, callback);
    // Checked after each callback, so the addition that triggers the error stays in the builder.
    if (version_ != version) {
      throw InvalidOperationException("Collection was modified; enumeration operation may not execute.");
    }
  }
}

std::string ArchetypeBuilder::ToString() const {
  std::string text;
  for (const Entry& entry : entries_) {
    if (!text.empty()) text += ", ";
    switch (entry.kind) {
      case Kind::Component: text += entry.component->name; break;
      case Kind::ComponentValue: text += entry.component->name + "=value"; break;
      case Kind::Tag: text += "#" + entry.tag->name; break;
      case Kind::Stride:
        text += "stride " + std::to_string(entry.structIndex) + ":" + std::to_string(entry.byteSize);
        break;
      case Kind::TagSet: text += "tags " + std::to_string(entry.tags.Count()); break;
    }
  }
  return "ArchetypeBuilder [" + text + "]" + (IsReplicated ? "" : " unreplicated");
}

}  // namespace Halyard::Api::ECS::Worlds
