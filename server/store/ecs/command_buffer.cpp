#include "server/store/ecs/command_buffer.hpp"

#include <exception>

namespace Halyard::Relay::Ecs {

std::string EntityCommand::ToString() const {
  return std::string(action == EntityCommandAction::Create ? "Create" : "Delete") +
         " entity - id: " + std::to_string(entityId);
}

std::string TagCommand::ToString() const {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  return "entity: " + std::to_string(entityId) + " - " + (change == TagChange::Add ? "Add" : "Remove") +
         " [#" + schema.tags[tagIndex]->tagName + "]";
}

// ---- Playback ----------------------------------------------------------------------------------

EntityChange* Playback::GetChange(int32_t id) {
  const auto index = static_cast<size_t>(id);
  if (index < stamp_.size() && stamp_[index] == epoch_) return &changes[static_cast<size_t>(changeIndex_[index])];
  const auto nodes = store->Nodes();
  if (id <= 0 || index >= nodes.size() || !nodes[index].archetype) return nullptr;
  if (stamp_.size() < nodes.size()) {
    stamp_.resize(nodes.size(), 0);
    changeIndex_.resize(nodes.size(), 0);
  }
  Archetype* archetype = nodes[index].archetype;
  if (count == static_cast<int32_t>(changes.size())) changes.resize(std::max<size_t>(8, changes.size() * 2));
  changes[static_cast<size_t>(count)] = {archetype, id, archetype->componentTypes, archetype->tags};
  stamp_[index] = epoch_;
  changeIndex_[index] = count;
  return &changes[static_cast<size_t>(count++)];
}

void Playback::Clear() {
  count = 0;
  if (++epoch_ == 0) {  // wrapped: old stamps could match again
    std::fill(stamp_.begin(), stamp_.end(), 0);
    epoch_ = 1;
  }
}

// ---- CommandBuffer -----------------------------------------------------------------------------

CommandBuffer::CommandBuffer(EntityStore& store) : store_(&store) {}

void CommandBuffer::checkReuse() const {
  if (!returned_) return;
  throw InvalidOperationException(ReuseBuffer ? "CommandBuffer - buffers returned to store"
                                              : "Reused CommandBuffer after Playback(). ReuseBuffer: false");
}

int32_t CommandBuffer::ChangeTag(int32_t entityId, int32_t tagIndex, TagChange change) {
  checkReuse();
  tagCommands_.push_back({static_cast<uint8_t>(tagIndex), change, entityId});
  hasCommands_ = true;
  return static_cast<int32_t>(tagCommands_.size()) - 1;
}

int32_t CommandBuffer::DeleteEntity(int32_t entityId) {
  checkReuse();
  entityCommands_.push_back({EntityCommandAction::Delete, entityId});
  hasCommands_ = true;
  return static_cast<int32_t>(entityCommands_.size()) - 1;
}

std::string CommandBuffer::ToString() const {
  return "component commands: " + std::to_string(GetComponentCommandsCount()) +
         "  tag commands: " + std::to_string(tagCommands_.size());
}

void CommandBuffer::reset() {
  // clear() keeps the storage, so a reused buffer records without allocating.
  tagCommands_.clear();
  entityCommands_.clear();
  hasCommands_ = false;
  changedComponentTypes_ = {};
}

void CommandBuffer::returnToStore() {
  if (ReuseBuffer || returned_) return;
  returned_ = true;
  store_->ReturnCommandBuffer(this);
}

void CommandBuffer::Playback() {
  if (!hasCommands_) {
    returnToStore();
    return;
  }
  ReaderWriterLockMgr guard(store_->GetStructuralLock(), 2);
  if (store_->QueryLoopDepth().load(std::memory_order_acquire) > 0) {
    throw EntityStoreBase::StructuralChangeWithinQueryLoop();
  }
  Ecs::Playback& playback = store_->GetPlayback();
  std::exception_ptr failure;
  try {
    if (!entityCommands_.empty()) playEntityCommands(playback);
    if (!tagCommands_.empty()) foldTagCommands(playback);
    moveChangedEntities(playback);
    // Script and child commands of the entity tree run here, after the moves.
    if (!tagCommands_.empty()) sendTagEvents(playback);
  } catch (...) {
    failure = std::current_exception();
  }
  reset();
  playback.Clear();
  returnToStore();
  guard.ExitLock();
  if (failure) std::rethrow_exception(failure);
}

void CommandBuffer::playEntityCommands(Ecs::Playback&) {
  for (const EntityCommand& command : entityCommands_) {
    const auto nodes = store_->Nodes();  // creations below may grow the node array
    const int32_t id = command.entityId;
    if (command.action == EntityCommandAction::Delete) {
      if (id <= 0 || id >= static_cast<int32_t>(nodes.size()) || !nodes[static_cast<size_t>(id)].archetype) {
        throw InvalidOperationException("Playback - entity not found. Delete entity: " + std::to_string(id));
      }
      // Whatever entity holds the id now is deleted, as by Entity::DeleteEntity.
      store_->deleteEntity(id, nodes[static_cast<size_t>(id)].revision);
      continue;
    }
    store_->CheckEntityId(id);
    if (store_->PidMode() == PidType::RandomPid) store_->assignPid(id);
    store_->EnsureNodesLength(id);
    int16_t revision = 0;
    store_->CreateEntityNode(store_->DefaultArchetype(), id, revision);
    if (store_->OnEntityCreate().HasSubscribers()) {
      store_->OnEntityCreate().Invoke(EntityCreate{Entity(store_, id, revision)});
    }
  }
}

void CommandBuffer::foldTagCommands(Ecs::Playback& playback) {
  for (const TagCommand& command : tagCommands_) {
    EntityChange* change = playback.GetChange(command.entityId);
    if (!change) throw InvalidOperationException("Playback - entity not found. command: " + command.ToString());
    if (command.change == TagChange::Add) {
      change->tags.Add(command.tagIndex);
    } else {
      change->tags.Remove(command.tagIndex);
    }
  }
}

void CommandBuffer::moveChangedEntities(Ecs::Playback& playback) {
  const auto nodes = store_->Nodes();
  for (int32_t i = 0; i < playback.count; ++i) {
    const EntityChange& change = playback.changes[static_cast<size_t>(i)];
    Archetype& old = *change.oldArchetype;
    if (change.componentTypes == old.componentTypes && change.tags == old.tags) continue;
    Archetype& target = store_->GetArchetype(change.componentTypes, change.tags);
    EntityNode& node = nodes[static_cast<size_t>(change.entityId)];
    node.compIndex = old.MoveEntityTo(change.entityId, node.compIndex, target);
    node.archetype = &target;
  }
}

void CommandBuffer::sendTagEvents(Ecs::Playback& playback) {
  auto& event = store_->OnTagsChanged();
  if (!event.HasSubscribers()) return;
  for (int32_t i = 0; i < playback.count; ++i) {
    const EntityChange& change = playback.changes[static_cast<size_t>(i)];
    if (change.tags == change.oldArchetype->tags) continue;
    event.Invoke(TagsChanged{store_, change.entityId, change.tags, change.oldArchetype->tags});
  }
}

}  // namespace Halyard::Relay::Ecs
