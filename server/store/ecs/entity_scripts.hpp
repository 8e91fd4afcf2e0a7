// Entity scripts: objects of registered script classes attached to entities, at most one per
// class. The store's extension keeps one entry per entity that has scripts.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay::Ecs {

class Script {
 public:
  virtual ~Script() = default;
  // The entity the script is attached to; a default handle while detached.
  const Entity& GetEntity() const { return entity_; }
  const ScriptType* GetScriptType() const { return scriptType_; }

 private:
  Entity entity_;
  const ScriptType* scriptType_ = nullptr;
  friend class StoreExtension;
};

struct EntityScripts {
  std::optional<std::vector<std::shared_ptr<Script>>> scripts;  // absent: an unused entry
  int32_t id = 0;

  // "unused", or "id: 3  [*Door, *Lamp]".
  std::string ToString() const;
  auto begin() const { return scripts ? scripts->begin() : empty().begin(); }
  auto end() const { return scripts ? scripts->end() : empty().end(); }

 private:
  static const std::vector<std::shared_ptr<Script>>& empty();
};

struct ScriptChanged {
  Entity entity;
  ScriptChangedAction action = ScriptChangedAction::Add;
  Script* script = nullptr;
  Script* oldScript = nullptr;
  const ScriptType* scriptType = nullptr;
};

class StoreExtension {
 public:
  explicit StoreExtension(EntityStore& store);

  // The script displaced by a replacing add (or null). The displaced script is detached.
  std::shared_ptr<Script> AddScript(const Entity& entity, std::shared_ptr<Script> script, const ScriptType& type);
  std::shared_ptr<Script> RemoveScript(const Entity& entity, const ScriptType& type, int32_t entryIndex);
  // Drops the entry of a deleted entity; no event.
  void RemoveEntityScript(int32_t id);
  void RemoveEntityScriptIfAny(int32_t id);

  // The entry index of the entity's scripts; 0 when it has none.
  int32_t EntryIndexOf(int32_t id) const;
  const EntityScripts& Entry(int32_t index) const { return entityScripts_[static_cast<size_t>(index)]; }
  int32_t EntityScriptCount() const { return entityScriptCount_; }

  StoreEvent<ScriptChanged>& OnScriptAdded() { return onScriptAdded_; }
  StoreEvent<ScriptChanged>& OnScriptRemoved() { return onScriptRemoved_; }

 private:
  static void attach(Script& script, const Entity& entity, const ScriptType& type);
  static void detach(Script& script);

  std::vector<EntityScripts> entityScripts_;  // entry 0 unused
  int32_t entityScriptCount_ = 1;
  std::unordered_map<int32_t, int32_t> entityScriptMap_;  // entity id -> entry index
  StoreEvent<ScriptChanged> onScriptAdded_;
  StoreEvent<ScriptChanged> onScriptRemoved_;
};

namespace detail {
const ScriptType& scriptTypeOf(TypeId type, std::string_view fullName);
}

// Script access from an entity handle.
struct EntityScriptUtils {
  template <class T>
  static std::shared_ptr<Script> AddScript(const Entity& entity, std::shared_ptr<T> script) {
    static_assert(std::is_base_of_v<Script, T>);
    requireAlive(entity);
    return entity.Store()->Extension().AddScript(entity, std::move(script),
                                                 detail::scriptTypeOf(typeIdOf<T>(), fullTypeName<T>()));
  }
  template <class T>
  static std::shared_ptr<Script> RemoveScript(const Entity& entity) {
    requireAlive(entity);
    StoreExtension& extension = entity.Store()->Extension();
    const int32_t entry = extension.EntryIndexOf(entity.Id);
    if (entry == 0) return nullptr;
    return extension.RemoveScript(entity, detail::scriptTypeOf(typeIdOf<T>(), fullTypeName<T>()), entry);
  }
  template <class T>
  static std::shared_ptr<T> GetScript(const Entity& entity) {
    const ScriptType& type = detail::scriptTypeOf(typeIdOf<T>(), fullTypeName<T>());
    for (const auto& script : GetScripts(entity)) {
      if (script->GetScriptType() == &type) return std::static_pointer_cast<T>(script);
    }
    return nullptr;
  }
  static EntityScripts GetScripts(const Entity& entity);

 private:
  static void requireAlive(const Entity& entity);
};

}  // namespace Halyard::Relay::Ecs
