// Moves one entity's T between the entity and the save writer or reader, for a save system that
// knows no component types. The job never adds a component: the archetype decides which exist.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "server/core/json/json_document.hpp"
#include "server/core/json/json_writer.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay {

class ISavableComponentJob {
 public:
  virtual ~ISavableComponentJob() = default;
  virtual std::string_view SaveName() const = 0;
  virtual std::uint16_t Version() const = 0;
  virtual Ecs::TypeId Component() const = 0;
  virtual bool Has(const Ecs::Entity& entity) const = 0;
  virtual bool TryWrite(const Ecs::Entity& entity, Core::JsonWriter& writer) const = 0;
  virtual bool Read(const Ecs::Entity& entity, const Core::JsonElement& reader) const = 0;
};

template <class T>
class SavableComponentJob final : public ISavableComponentJob {
 public:
  std::string_view SaveName() const override { return T::SaveName(); }
  std::uint16_t Version() const override { return T::SaveVersion(); }
  Ecs::TypeId Component() const override { return Ecs::typeIdOf<T>(); }
  bool Has(const Ecs::Entity& entity) const override { return entity.HasComponent<T>(); }

  bool TryWrite(const Ecs::Entity& entity, Core::JsonWriter& writer) const override {
    if (!entity.HasComponent<T>()) return false;
    entity.GetComponent<T>().WriteSave(writer);
    return true;
  }

  bool Read(const Ecs::Entity& entity, const Core::JsonElement& reader) const override {
    if (!entity.HasComponent<T>()) return false;
    if constexpr (IsIndexed) {
      T copy = entity.GetComponent<T>();
      copy.ReadSave(reader);
      entity.AddComponent(copy);  // through the store, so the value index follows
    } else {
      entity.GetComponent<T>().ReadSave(reader);
    }
    return true;
  }

 private:
  static constexpr bool IsIndexed = requires(const T& t) { t.GetIndexedValue(); };
};

}  // namespace Halyard::Relay
