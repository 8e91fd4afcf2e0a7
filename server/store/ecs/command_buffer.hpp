// Command buffers: structural changes recorded during query loops and applied later in one
// playback under the store's write lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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
  void Clear();

  EntityStore* store;
  std::vector<EntityChange> changes;
  int32_t count = 0;

 private:
  // Dense id -> change position, valid where stamp matches the current epoch (no clearing cost).
  std::vector<int32_t> changeIndex_;
  std::vector<uint32_t> stamp_;
  uint32_t epoch_ = 1;
};

class CommandBuffer {
 public:
  CommandBuffer(const CommandBuffer&) = delete;
  CommandBuffer& operator=(const CommandBuffer&) = delete;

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
  void Playback();
  // Drops the recorded commands without playing them back.
  void Clear() { reset(); }

  bool ReuseBuffer = false;
  bool Returned() const { return returned_; }
  bool HasCommands() const { return hasCommands_; }
  int32_t GetComponentCommandsCount() const { return 0; }  // no component commands are recorded
  int32_t TagCommandsCount() const { return static_cast<int32_t>(tagCommands_.size()); }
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
  void playEntityCommands(Ecs::Playback& playback);
  void foldTagCommands(Ecs::Playback& playback);
  void moveChangedEntities(Ecs::Playback& playback);
  void sendTagEvents(Ecs::Playback& playback);

  EntityStore* store_;
  std::vector<TagCommand> tagCommands_;
  std::vector<EntityCommand> entityCommands_;
  bool hasCommands_ = false;
  bool returned_ = false;
  ComponentTypes changedComponentTypes_;

  friend class EntityStore;
};

}  // namespace Halyard::Relay::Ecs
