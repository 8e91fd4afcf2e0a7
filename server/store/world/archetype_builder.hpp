// Archetype recipes of the world API: an ordered list of component types (with or without an
// initial value), tags and mod components, replayed into visitors. Filters registered on a builder
// see every entry and may add more.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Api::ECS::Worlds {

using Relay::Ecs::CreateEntityBatch;
using Relay::Ecs::Entity;
using Relay::Ecs::Tags;
using Relay::Ecs::TypeId;

class ArchetypeBuilder;

// What the builder knows of one component type, captured where the type was named.
struct ComponentTypeInfo {
  TypeId type = nullptr;
  std::string name;
  bool savable = false;
  int32_t (*structIndexOf)() = nullptr;  // C++ types: resolved against the schema when used
  int32_t structIndex = 0;               // types described at run time
  void (*nativeInit)(const Entity& entity) = nullptr;

  int32_t StructIndex() const { return structIndexOf ? structIndexOf() : structIndex; }
};

struct TagTypeInfo {
  TypeId type = nullptr;
  std::string name;
  int32_t (*tagIndexOf)() = nullptr;
};

namespace detail {
template <class T>
concept SavableComponent = requires { T::SaveName(); };

template <class T>
void nativeInitOf(const Entity& entity);  // defined in archetype_builder_init.hpp

template <class T>
const ComponentTypeInfo& componentTypeInfo();
}  // namespace detail

// The visitor over a builder's entries.
class IArchetypeBuilderCallback {
 public:
  virtual ~IArchetypeBuilderCallback() = default;
  // A component type without a value (its default is used).
  virtual void AcceptComponentType(ArchetypeBuilder& builder, const ComponentTypeInfo& type) = 0;
  // A component type with its initial value (a value of that type).
  virtual void AcceptComponentType(ArchetypeBuilder& builder, const ComponentTypeInfo& type,
                                   const void* defaultValue) = 0;
  virtual void AcceptTag(ArchetypeBuilder& builder, const TagTypeInfo& tag) = 0;
  virtual void AcceptStrideComponent(ArchetypeBuilder& builder, int32_t structIndex, int32_t byteSize) = 0;
  virtual void AcceptTags(ArchetypeBuilder& builder, const Tags& tags) = 0;
};

class ArchetypeBuilder {
 public:
  ArchetypeBuilder() = default;
  ArchetypeBuilder(const ArchetypeBuilder&) = delete;
  ArchetypeBuilder& operator=(const ArchetypeBuilder&) = delete;

  template <class T>
  ArchetypeBuilder& Add() {
    return addEntry({Kind::Component, &detail::componentTypeInfo<T>(), nullptr, nullptr, 0, 0, {}}, true);
  }
  template <class T>
  ArchetypeBuilder& Add(const T& component) {
    return addEntry({Kind::ComponentValue, &detail::componentTypeInfo<T>(), std::make_shared<T>(component),
                     nullptr, 0, 0, {}},
                    true);
  }
  // A component type known only at run time, by its schema record; a mod component type is
  // recorded as a stride component.
  ArchetypeBuilder& Add(const Relay::Ecs::ComponentType& componentType);
  // A mod component by struct index and size in bytes.
  ArchetypeBuilder& Add(int32_t structIndex, int32_t byteSize);
  // Not shown to filters already registered.
  template <class T>
  ArchetypeBuilder& AddTag() {
    static const TagTypeInfo info{Relay::Ecs::typeIdOf<T>(), std::string(Relay::Ecs::typeName<T>()),
                                  &Relay::Ecs::TagInfo<T>::Index};
    return addEntry({Kind::Tag, nullptr, nullptr, &info, 0, 0, {}}, false);
  }
  ArchetypeBuilder& AddTags(const Tags& tags);
  ArchetypeBuilder& Unreplicated() {
    IsReplicated = false;
    return *this;
  }

  // True when any entry records component type T; tags and mod components never count.
  template <class T>
  bool Contains() const {
    return containsType(Relay::Ecs::typeIdOf<T>());
  }
  bool containsType(TypeId type) const;

  // Appends the filter, then replays (a copy of) every entry into it.
  void RegisterFilter(std::shared_ptr<IArchetypeBuilderCallback> filter);
  // Replays every entry, in order; a callback that adds entries meanwhile is refused.
  void Accept(IArchetypeBuilderCallback& callback);

  // "ArchetypeBuilder [Health, Mana=value, #TagA, stride 1:4, tags 2]" — for logs.
  std::string ToString() const;
  int32_t EntryCount() const { return static_cast<int32_t>(entries_.size()); }

  bool IsReplicated = true;

 private:
  enum class Kind : uint8_t { Component, ComponentValue, Tag, Stride, TagSet };
  struct Entry {
    Kind kind;
    const ComponentTypeInfo* component;
    std::shared_ptr<const void> value;  // ComponentValue: a value of the component's type
    const TagTypeInfo* tag;
    int32_t structIndex;
    int32_t byteSize;
    Tags tags;
    void replay(ArchetypeBuilder& builder, IArchetypeBuilderCallback& callback) const;
  };
  ArchetypeBuilder& addEntry(Entry entry, bool replayIntoFilters);

  std::vector<Entry> entries_;
  std::vector<std::shared_ptr<IArchetypeBuilderCallback>> filters_;
  std::vector<std::shared_ptr<ComponentTypeInfo>> runtimeTypes_;
  uint64_t version_ = 0;
};

}  // namespace Halyard::Api::ECS::Worlds

#include "server/store/world/archetype_builder_init.hpp"
