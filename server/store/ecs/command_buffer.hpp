// Command buffers: structural changes recorded during query loops and applied later in one
// playback under the store's write lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "server/store/ecs/entity_scripts.hpp"
#include "server/store/ecs/entity_store.hpp"

namespace Halyard::Relay::Ecs {

enum class EntityCommandAction : int32_t { Create = 0, Delete = 1 };
enum class TagChange : uint8_t { Remove = 0, Add = 1 };

struct EntityCommand {
  EntityCommandAction action;
  int32_t entityId;
  std::string ToString() const;
};

struct TagCommand {
  uint8_t tagIndex;
  TagChange change;
  int32_t entityId;
  std::string ToString() const;
};

struct ScriptCommand {
  std::shared_ptr<Script> script;  // Add: the script to attach
  int32_t entityId = 0;
  uint8_t scriptIndex = 0;  // 0 when the class was not registered at recording
  ScriptChangedAction action = ScriptChangedAction::Add;
  // Add: the script's class, looked up in the schema at playback.
  TypeId scriptClass = nullptr;
  std::string_view className;
  std::string ToString() const;
};

struct ChildCommand {
  int32_t parentId = 0;
  int32_t childId = 0;
  ChildEntitiesChangedAction action = ChildEntitiesChangedAction::Add;
  std::string ToString() const;
};

// One recorded add (with its value) or removal of a component type.
struct ComponentCommand {
  ComponentChangedAction action = ComponentChangedAction::Add;  // Add or Remove
  int32_t entityId = 0;
  // Set while folding: the entity's change, and whether this is the entity's last command of the
  // type (only that one decides the outcome) and whether the entity had the type before.
  int32_t changeIndex = 0;
  bool last = false;
  bool had = false;
};

// What one entity shall end up with after the playback.
struct EntityChange {
  Archetype* oldArchetype = nullptr;
  int32_t entityId = 0;
  ComponentTypes componentTypes;
  Tags tags;
};

// Per-store playback state, reused across playbacks.
class Playback {
 public:
  explicit Playback(EntityStore& store) : store(&store) {}

  // The change of an entity, started from its current archetype on first touch; null when the
  // entity is not alive.
  EntityChange* GetChange(int32_t id);
  // Position of the entity's change in `changes`; -1 when the entity is not alive.
  int32_t GetChangeIndex(int32_t id);
  void Clear();

  // One marking pass over the changes: Mark is true the first time a change is marked in the pass.
  void BeginMarks();
  bool Mark(int32_t changeIndex);

  EntityStore* store;
  std::vector<EntityChange> changes;
  int32_t count = 0;

 private:
  // Dense id -> change position, valid where stamp matches the current epoch (no clearing cost).
  std::vector<int32_t> changeIndex_;
  std::vector<uint32_t> stamp_;
  uint32_t epoch_ = 1;
  std::vector<uint32_t> marks_;
  uint32_t markEpoch_ = 0;
};

// A growable array of constructed values of one component type, kept across playbacks.
class ComponentValues {
 public:
  explicit ComponentValues(const ComponentType& type) : type_(&type), stride_(static_cast<size_t>(type.structSize)) {}
  ~ComponentValues();
  ComponentValues(const ComponentValues&) = delete;
  ComponentValues& operator=(const ComponentValues&) = delete;

  void EnsureCapacity(int32_t count);
  void Assign(int32_t index, const void* value);
  void* At(int32_t index) { return data_ + static_cast<size_t>(index) * stride_; }
  // Drops what the first `count` values hold (owned strings and the like).
  void ResetValues(int32_t count);

 private:
  std::byte* allocate(int32_t capacity) const;
  void release(std::byte* block, int32_t capacity) const;

  const ComponentType* type_;
  size_t stride_;
  std::byte* data_ = nullptr;
  int32_t capacity_ = 0;
};

// The commands of one component type.
class ComponentCommands {
 public:
  explicit ComponentCommands(const ComponentType& type) : type(type), values_(type), oldValues_(type) {}

  int32_t RecordAdd(int32_t entityId, const void* value);
  int32_t RecordRemove(int32_t entityId);
  // Folds the commands into the entities' changes; keeps the values they replace or remove when
  // events are to be sent or the type has a value index.
  void UpdateComponentTypes(Playback& playback, bool sendEvents);
  // After the moves: writes the added values and updates the type's value index.
  void ExecuteCommands(Playback& playback);
  // One event per entity whose component changed: Add, Update (the stash holds the old value) or
  // Remove (the stash holds the removed value).
  void SendCommandEvents(Playback& playback);
  // After the events: disposes the values the entities' removals took out (disposable types).
  void DisposeRemoved();
  void Reset();

  std::string CommandToString(int32_t index) const;
  const std::vector<ComponentCommand>& Commands() const { return commands_; }

  const ComponentType& type;
  int32_t commandCount = 0;

 private:
  int32_t append(ComponentChangedAction action, int32_t entityId);
  // The value an Update or Remove replaced, put into a column's stash; null when none was kept.
  StructHeap* stashOld(const EntityChange& change, int32_t index);

  std::vector<ComponentCommand> commands_;
  ComponentValues values_;
  ComponentValues oldValues_;
  bool oldValuesKept_ = false;
};

class CommandBuffer {
 public:
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;
  ~CommandBuffer();

  // ---- recording; each returns the position of the command in its list
  int32_t ChangeTag(int32_t entityId, int32_t tagIndex, TagChange change);
  template <class T>
  int32_t AddTag(int32_t entityId) {
    return ChangeTag(entityId, TagInfo<T>::Index(), TagChange::Add);
  }
  template <class T>
  int32_t RemoveTag(int32_t entityId) {
    return ChangeTag(entityId, TagInfo<T>::Index(), TagChange::Remove);
  }
  int32_t DeleteEntity(int32_t entityId);
  // Reserves a fresh id now, so that later commands of this buffer can refer to the entity.
  int32_t CreateEntity();

  template <class T>
  int32_t AddComponent(int32_t entityId, const T& component) {
    return addComponent(entityId, StructInfo<T>::Index(), &component);
  }
  template <class T>
  int32_t AddComponent(int32_t entityId) {
    return AddComponent<T>(entityId, T{});
  }
  template <class T>
  int32_t RemoveComponent(int32_t entityId) {
    return removeComponent(entityId, StructInfo<T>::Index());
  }
  // A component given by struct index, for types known only at run time. An ordinary type takes
  // the bytes of its value (exactly its size; plain types only, others need the typed form). A mod
  // component takes no bytes: its rows live in the mod runtime, which resets a new row itself, so
  // adding it only moves the entity into an archetype with the column (an existing value stays).
  int32_t AddComponent(int32_t entityId, int32_t structIndex, std::span<const std::byte> value);
  int32_t RemoveComponent(int32_t entityId, int32_t structIndex);

  template <class T>
  int32_t AddScript(int32_t entityId, std::shared_ptr<T> script) {
    static_assert(std::is_base_of_v<Script, T>);
    return addScript(entityId, std::move(script), typeIdOf<T>(), fullTypeName<T>());
  }
  template <class T>
  int32_t RemoveScript(int32_t entityId) {
    static_assert(std::is_base_of_v<Script, T>);
    return removeScript(entityId, detail::scriptTypeOf(typeIdOf<T>(), fullTypeName<T>()).scriptIndex);
  }

  int32_t AddChild(int32_t parentId, int32_t childId);
  int32_t RemoveChild(int32_t parentId, int32_t childId);

  void Playback();
  // Drops the recorded commands without playing them back.
  void Clear() { reset(); }

  bool ReuseBuffer = false;
  bool Returned() const { return returned_; }
  bool HasCommands() const { return hasCommands_; }
  int32_t GetComponentCommandsCount() const;
  int32_t TagCommandsCount() const { return static_cast<int32_t>(tagCommands_.size()); }
  int32_t ScriptCommandsCount() const { return static_cast<int32_t>(scriptCommands_.size()); }
  int32_t ChildCommandsCount() const { return static_cast<int32_t>(childCommands_.size()); }
  int32_t EntityCommandsCount() const { return static_cast<int32_t>(entityCommands_.size()); }
  EntityStore& Store() const { return *store_; }
  std::string ToString() const;

 private:
  explicit CommandBuffer(EntityStore& store);
  void checkReuse() const;
  void reset();
  void rearm() {
    ReuseBuffer = false;
    returned_ = false;
  }
  void returnToStore();
  ComponentCommands& componentCommands(int32_t structIndex);
  int32_t addComponent(int32_t entityId, int32_t structIndex, const void* value);
  int32_t removeComponent(int32_t entityId, int32_t structIndex);
  int32_t addScript(int32_t entityId, std::shared_ptr<Script> script, TypeId scriptClass,
                    std::string_view className);
  int32_t removeScript(int32_t entityId, int32_t scriptIndex);
  void playEntityCommands(Ecs::Playback& playback);
  void foldTagCommands(Ecs::Playback& playback);
  void moveChangedEntities(Ecs::Playback& playback);
  void playScriptCommands();
  void playChildCommands();
  void sendTagEvents(Ecs::Playback& playback);

  EntityStore* store_;
  std::vector<TagCommand> tagCommands_;
  std::vector<ScriptCommand> scriptCommands_;
  std::vector<ChildCommand> childCommands_;
  std::vector<EntityCommand> entityCommands_;
  std::vector<std::unique_ptr<ComponentCommands>> componentCommands_;  // by struct index
  bool hasCommands_ = false;
  bool returned_ = false;
  ComponentTypes changedComponentTypes_;

  friend class EntityStore;
};

}  // namespace Halyard::Relay::Ecs
