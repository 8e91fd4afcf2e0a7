// Entity handles. The template members are defined in entity_store.hpp, which completes the store.
#pragma once

#include <cstdint>
#include <string>

#include "server/store/ecs/bit_set.hpp"

namespace Halyard::Relay::Ecs {

class EntityStore;
class Archetype;
struct EntityName;
struct TreeNode;

// {store, id, revision}: alive while the store's node for the id is used with the same revision.
class Entity {
 public:
  Entity() = default;
  Entity(EntityStore* store, int32_t id, int16_t revision) : store_(store), Id(id), Revision(revision) {}

  EntityStore* Store() const { return store_; }
  bool IsNull() const;  // not alive
  bool IsAlive() const { return !IsNull(); }
  Archetype& GetArchetype() const;
  const Tags& GetTags() const;

  template <class T>
  T& GetComponent() const;
  template <class T>
  bool TryGetComponent(T& value) const;
  template <class T>
  bool HasComponent() const;
  // True when T was added; false when an existing T was overwritten. An overwritten value is not
  // disposed (ComponentType::dispose): the caller releases what it owned first.
  template <class T>
  bool AddComponent(const T& value = T{}) const;
  // The removed value is disposed after the removal event ran.
  template <class T>
  bool RemoveComponent() const;
  template <class T>
  bool AddTag() const;
  template <class T>
  bool RemoveTag() const;
  template <class T>
  bool HasTag() const;
  bool AddTags(const Tags& tags) const;
  bool RemoveTags(const Tags& tags) const;

  EntityName& Name() const;
  bool TryGetTreeNode(TreeNode& node) const;
  // Its components are disposed after the deletion handlers ran.
  void DeleteEntity() const;
  // Entity tree: the child's index under this entity (-1 when it already was its child).
  int32_t AddChild(const Entity& entity) const;
  bool RemoveChild(const Entity& entity) const;
  Entity Parent() const;  // a default handle for a root
  std::string ToString() const;

  friend bool operator==(const Entity& a, const Entity& b) {
    return a.store_ == b.store_ && a.Id == b.Id && a.Revision == b.Revision;
  }
  int32_t GetHashCode() const { return Id ^ static_cast<int32_t>(Revision); }

 private:
  [[noreturn]] void throwNullStore() const;  // the "entity is null" error of a handle without a store

  EntityStore* store_ = nullptr;

 public:
  int32_t Id = 0;
  int16_t Revision = 0;
};

static_assert(sizeof(Entity) == 16);

// Compact (id, revision) pair; two padding bytes are always 0.
struct RawEntity {
  int32_t Id = 0;
  int16_t Revision = 0;
  int16_t padding_ = 0;

  friend bool operator==(const RawEntity& a, const RawEntity& b) {
    return a.Id == b.Id && a.Revision == b.Revision;
  }
  int32_t GetHashCode() const { return Id ^ static_cast<int32_t>(Revision); }
  std::string ToString() const { return std::to_string(Id); }
};
static_assert(sizeof(RawEntity) == 8);

}  // namespace Halyard::Relay::Ecs
