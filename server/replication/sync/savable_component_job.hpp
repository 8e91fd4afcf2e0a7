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

// The context of one save: handed unchanged to every job's write. Save systems that write entity
// references extend it (the persistence's server write context); components read nothing from it.
class ISaveWriteContext {
 public:
  virtual ~ISaveWriteContext() = default;
};

// The context of one load: handed unchanged to every job's read; it carries the saved version of
// the component record being read.
class ISaveLoadContext {
 public:
  virtual ~ISaveLoadContext() = default;
  virtual std::uint16_t ComponentVersion() const noexcept = 0;
};

// For data that holds no entity references (the save metadata, single components in tests).
class NoEntityRefsContext final : public ISaveWriteContext, public ISaveLoadContext {
 public:
  explicit NoEntityRefsContext(std::uint16_t componentVersion = 1) noexcept : version_(componentVersion) {}
  std::uint16_t ComponentVersion() const noexcept override { return version_; }

 private:
  std::uint16_t version_;
};

class ISavableComponentJob {
 public:
  virtual ~ISavableComponentJob() = default;
  virtual std::string_view SaveName() const = 0;
  virtual std::uint16_t Version() const = 0;
  virtual Ecs::TypeId Component() const = 0;
  virtual bool Has(const Ecs::Entity& entity) const = 0;
  // Writes exactly one JSON value (the record's "data"); false, writing nothing, without the component.
  virtual bool TryWrite(const Ecs::Entity& entity, Core::JsonWriter& writer, ISaveWriteContext& context) const = 0;
  // Reads `value` (the record's "data") into the entity; false, touching nothing, without the component.
  virtual bool Read(const Ecs::Entity& entity, const Core::JsonElement& value, ISaveLoadContext& context) const = 0;
};

template <class T>
class SavableComponentJob final : public ISavableComponentJob {
 public:
  std::string_view SaveName() const override { return T::SaveName(); }
  std::uint16_t Version() const override { return T::SaveVersion(); }
  Ecs::TypeId Component() const override { return Ecs::typeIdOf<T>(); }
  bool Has(const Ecs::Entity& entity) const override { return entity.HasComponent<T>(); }

  bool TryWrite(const Ecs::Entity& entity, Core::JsonWriter& writer, ISaveWriteContext&) const override {
    if (!entity.HasComponent<T>()) return false;
    entity.GetComponent<T>().WriteSave(writer);
    return true;
  }

  bool Read(const Ecs::Entity& entity, const Core::JsonElement& value, ISaveLoadContext&) const override {
    if (!entity.HasComponent<T>()) return false;
    if constexpr (IsIndexed) {
      T copy = entity.GetComponent<T>();
      copy.ReadSave(value);
      entity.AddComponent(copy);  // through the store, so the value index follows
    } else {
      entity.GetComponent<T>().ReadSave(value);
    }
    return true;
  }

 private:
  static constexpr bool IsIndexed = requires(const T& t) { t.GetIndexedValue(); };
};

}  // namespace Halyard::Relay
