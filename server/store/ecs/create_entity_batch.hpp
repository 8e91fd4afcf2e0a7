// Creates an entity with all its components and tags in one step, straight into its archetype.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay::Ecs {

class CreateEntityBatch {
 public:
  explicit CreateEntityBatch(EntityStore& store);
  CreateEntityBatch(const CreateEntityBatch&) = delete;
  CreateEntityBatch& operator=(const CreateEntityBatch&) = delete;

  template <class T>
  CreateEntityBatch& Add(const T& value) {
    return addValue(StructInfo<T>::Index(), &value);
  }
  template <class T>
  CreateEntityBatch& Add() {
    const T value{};
    return addValue(StructInfo<T>::Index(), &value);
  }
  // A mod component: a zero-filled buffer of `size` bytes (the mod runtime owns the row itself).
  CreateEntityBatch& Add(int32_t structIndex, int32_t size);
  template <class T>
  CreateEntityBatch& AddTag() {
    Tags tags;
    tags.Add(TagInfo<T>::Index());
    return AddTags(tags);
  }
  CreateEntityBatch& AddTags(const Tags& tags);
  // Writes the value of an ordinary component given by struct index (runtime-declared types).
  CreateEntityBatch& addValue(int32_t structIndex, const void* value);

  Entity CreateEntity();
  std::string ToString() const;

  const ComponentTypes& GetComponentTypes() const { return componentTypes_; }
  const Tags& GetTags() const { return tags_; }

  bool autoReturn = false;
  bool isReturned = false;

 private:
  void checkReturned() const;

  std::vector<std::unique_ptr<BatchComponent>> owned_;
  std::vector<BatchComponent*> batchComponents_;  // by struct index
  const std::vector<ComponentType*>* schemaComponents_;
  EntityStore* store_;
  Archetype* archetype_ = nullptr;
  uint64_t indexedTypes_;
  Tags tags_;
  ComponentTypes componentTypes_;
};

}  // namespace Halyard::Relay::Ecs
