// Moves one entity's T between the entity and the save writer or reader, for a save system that
// knows no component types. The job never adds a component: the archetype decides which exist.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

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

// Values one job copied from entities on the store's thread, in the order it copied them; written
// later, on any thread, without touching the store.
class ISavedValues {
 public:
  virtual ~ISavedValues() = default;
  // Writes the value copied at `index` (0 for the first copied) as one JSON value.
  virtual void Write(std::size_t index, Core::JsonWriter& writer) const = 0;
  // Room for `count` more copies.
  virtual void Reserve(std::size_t count) { (void)count; }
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

  // Where this job's copies go, or null when the job has no copy of its own: the save writer then
  // encodes the value on the store's thread (TryWrite) and keeps the text.
  virtual std::unique_ptr<ISavedValues> NewSavedValues() const { return nullptr; }
  // Appends a copy of the entity's value to `values` (made by NewSavedValues); false, copying
  // nothing, without the component. What Write later writes is what TryWrite writes now.
  virtual bool TryCapture(const Ecs::Entity&, ISavedValues&, ISaveWriteContext&) const { return false; }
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

  // A component whose collections live in native blocks is left to TryWrite: a plain copy would
  // share the blocks with the live component.
  std::unique_ptr<ISavedValues> NewSavedValues() const override {
    if constexpr (IsPlainValue) {
      return std::make_unique<Copies>();
    } else {
      return nullptr;
    }
  }

  bool TryCapture(const Ecs::Entity& entity, ISavedValues& values, ISaveWriteContext&) const override {
    if constexpr (IsPlainValue) {
      if (!entity.HasComponent<T>()) return false;
      static_cast<Copies&>(values).Values.push_back(entity.GetComponent<T>());
      return true;
    } else {
      return false;
    }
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
  static constexpr bool IsPlainValue =
      std::is_trivially_copyable_v<T> && !requires(T& t) { t.DisposeCreated(); } && !requires(T& t) { t.Dispose(); };

  struct Copies final : ISavedValues {
    std::vector<T> Values;
    void Write(std::size_t index, Core::JsonWriter& writer) const override { Values[index].WriteSave(writer); }
    void Reserve(std::size_t count) override { Values.reserve(Values.size() + count); }
  };
};

}  // namespace Halyard::Relay
