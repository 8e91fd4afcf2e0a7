/*
 * Records entity changes and applies them together in CommandBuffer::Playback under the store's
 * structural lock. Entity commands run first; tag and component commands are then folded into one
 * EntityChange per entity, so a changed entity moves once, straight to its final archetype.
 * Values, scripts, children and the tag and component events follow the moves.
 * UpdateComponentTypes sets last and had on the component commands, and the later passes depend on
 * them. It also copies old values before the moves, because indexes, events and disposal need them
 * once the rows are gone.
 */
#include "server/store/ecs/command_buffer.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <new>

#include "server/store/ecs/component_index.hpp"

namespace Halyard::Relay::Ecs {

std::string EntityCommand::ToString() const {
  // Appended piecewise: g++ 12 reports a false -Warray-bounds for the chained operator+.
  std::string text = action == EntityCommandAction::Create ? "Create" : "Delete";
  text += " entity - id: ";
  text += std::to_string(entityId);
  return text;
}

std::string TagCommand::ToString() const {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  return "entity: " + std::to_string(entityId) + " - " + (change == TagChange::Add ? "Add" : "Remove") +
         " [#" + schema.tags[tagIndex]->tagName + "]";
}

std::string ScriptCommand::ToString() const {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  // A null entry or an index past the list falls back to the class name stored in the command.
  const ScriptType* type =
      scriptIndex < schema.scripts.size() ? schema.scripts[static_cast<size_t>(scriptIndex)] : nullptr;
  return "entity: " + std::to_string(entityId) + " - " + Ecs::ToString(action) + " [#" +
         (type ? type->name : std::string(detail::shortName(className))) + "]";
}

std::string ChildCommand::ToString() const {
  return "entity: " + std::to_string(parentId) + " - " + Ecs::ToString(action) + " child: " + std::to_string(childId);
}

// ---- Playback ----------------------------------------------------------------------------------

EntityChange* Playback::GetChange(int32_t id) {
  const int32_t at = GetChangeIndex(id);
  // Points into changes, which a later lookup of a new entity may reallocate, so finish with it
  // before asking for another id.
  return at < 0 ? nullptr : &changes[static_cast<size_t>(at)];
}

// Finds an entity's change record or opens one. A stamp equal to epoch_ proves that changeIndex_
// was written during this playback, so the arrays need no clearing in between. Returns -1 for an
// id that is not positive, lies past the node array or has no archetype.
int32_t Playback::GetChangeIndex(int32_t id) {
  const auto index = static_cast<size_t>(id);
  if (id > 0 && index < stamp_.size() && stamp_[index] == epoch_) return changeIndex_[index];
  const auto nodes = store->Nodes();
  if (id <= 0 || index >= nodes.size() || !nodes[index].archetype) return -1;
  // New slots get stamp 0, a value Clear never leaves in epoch_, so they read as not yet seen.
  if (stamp_.size() < nodes.size()) {
    stamp_.resize(nodes.size(), 0);
    changeIndex_.resize(nodes.size(), 0);
  }
  Archetype* archetype = nodes[index].archetype;
  // Grows 8, 16, 32 and does not shrink; count, not the vector's size, tells how many records are
  // live.
  if (count == static_cast<int32_t>(changes.size())) changes.resize(std::max<size_t>(8, changes.size() * 2));
  // oldArchetype stays as the state before the moves, while the two copied sets are edited into
  // the wanted final state.
  changes[static_cast<size_t>(count)] = {archetype, id, archetype->componentTypes, archetype->tags};
  stamp_[index] = epoch_;
  changeIndex_[index] = count;
  return count++;
}

// Raising the epoch invalidates the stamps at once, without touching an array as long as the node
// list.
void Playback::Clear() {
  count = 0;
  if (++epoch_ == 0) {  // wrapped: old stamps could match again
    std::fill(stamp_.begin(), stamp_.end(), 0);
    epoch_ = 1;
  }
}

// Starts a fresh round for one component type. Marks need their own epoch because change records
// are shared by the types of a playback, while "already seen" must start over for each type.
void Playback::BeginMarks() {
  if (++markEpoch_ == 0) {
    std::fill(marks_.begin(), marks_.end(), 0);
    markEpoch_ = 1;
  }
}

// True only the first time a change index is seen in the current round.
bool Playback::Mark(int32_t changeIndex) {
  const auto at = static_cast<size_t>(changeIndex);
  if (at >= marks_.size()) marks_.resize(std::max(at + 1, static_cast<size_t>(count)), 0);
  if (marks_[at] == markEpoch_) return false;
  marks_[at] = markEpoch_;
  return true;
}

// ---- ComponentValues ---------------------------------------------------------------------------

ComponentValues::~ComponentValues() { release(data_, capacity_); }

// Returns a block in which each slot up to capacity is a live value: zeroed for plain bytes,
// constructed otherwise. Assign, EnsureCapacity and release rely on that. At least one byte is
// requested, even when the stride or the capacity is 0.
std::byte* ComponentValues::allocate(int32_t capacity) const {
  const size_t bytes = std::max<size_t>(1, stride_ * static_cast<size_t>(capacity));
  auto* block = static_cast<std::byte*>(::operator new(bytes, std::align_val_t(static_cast<size_t>(type_->alignment))));
  if (type_->isBlittable) {
    std::memset(block, 0, bytes);
  } else {
    type_->ops.construct(block, capacity);
  }
  return block;
}

// Destroys as many values as the block was allocated for, not just those in use, so the capacity
// passed must be the block's own.
void ComponentValues::release(std::byte* block, int32_t capacity) const {
  if (!block) return;
  if (!type_->isBlittable) type_->ops.destroy(block, capacity);
  ::operator delete(block, std::align_val_t(static_cast<size_t>(type_->alignment)));
}

void ComponentValues::EnsureCapacity(int32_t count) {
  if (count <= capacity_) return;
  // From an empty block, one value gives capacity 4 and a fifth gives 8; a jump from 4 to 20
  // doubles on to 32.
  int32_t capacity = std::max(4, capacity_ * 2);
  while (capacity < count) capacity *= 2;
  std::byte* block = allocate(capacity);
  if (type_->isBlittable) {
    if (data_) std::memcpy(block, data_, stride_ * static_cast<size_t>(capacity_));
  } else {
    // Moves unused slots too, since they are live values; the emptied sources are still destroyed
    // by the release below.
    for (int32_t i = 0; i < capacity_; ++i) type_->ops.move(block + static_cast<size_t>(i) * stride_, At(i));
  }
  // Must come before data_ and capacity_ change, because it needs the old block with its old
  // capacity.
  release(data_, capacity_);
  data_ = block;
  capacity_ = capacity;
}

// Copies onto a live value, so the slot must already lie within the capacity.
void ComponentValues::Assign(int32_t index, const void* value) {
  if (type_->isBlittable) {
    std::memcpy(At(index), value, stride_);
  } else {
    type_->ops.copy(At(index), value);
  }
}

// Lets go of what recorded values own while keeping the slots for reuse; plain bytes own nothing
// and may stay stale. The count is capped because removals take a position without growing the
// block: one add followed by nine removals means count 10 with capacity 4.
void ComponentValues::ResetValues(int32_t count) {
  if (type_->isBlittable) return;
  for (int32_t i = 0, n = std::min(count, capacity_); i < n; ++i) type_->ops.reset(At(i));
}

// ---- ComponentCommands -------------------------------------------------------------------------

int32_t ComponentCommands::append(ComponentChangedAction action, int32_t entityId) {
  ComponentCommand command;
  command.action = action;
  command.entityId = entityId;
  commands_.push_back(command);
  // The returned position is also the command's slot in values_ and oldValues_.
  return commandCount++;
}

// Stores the value first and appends the command last, so a copy that throws leaves no command
// without a value.
int32_t ComponentCommands::RecordAdd(int32_t entityId, const void* value) {
  values_.EnsureCapacity(commandCount + 1);
  values_.Assign(commandCount, value);
  return append(ComponentChangedAction::Add, entityId);
}

// Uses up a position but writes no value, leaving a gap in values_ so that later adds still line
// up with their commands.
int32_t ComponentCommands::RecordRemove(int32_t entityId) { return append(ComponentChangedAction::Remove, entityId); }

std::string ComponentCommands::CommandToString(int32_t index) const {
  const ComponentCommand& command = commands_[static_cast<size_t>(index)];
  return "entity: " + std::to_string(command.entityId) + " - " + Ecs::ToString(command.action) + " [" + type.name +
         "]";
}

// Resolves the entities in a first pass, then folds the commands into the change records in a
// second. With add, remove, add on one entity only the third command counts. Must run before the
// moves, while the old rows can still be read.
void ComponentCommands::UpdateComponentTypes(Ecs::Playback& playback, bool sendEvents) {
  const int32_t structIndex = type.structIndex;
  for (int32_t i = 0; i < commandCount; ++i) {
    ComponentCommand& command = commands_[static_cast<size_t>(i)];
    command.changeIndex = playback.GetChangeIndex(command.entityId);
    if (command.changeIndex < 0) {
      // No entity has moved at this point, but entity commands played earlier in the same playback
      // stay in effect.
      throw InvalidOperationException("Playback - entity not found. command: " + CommandToString(i));
    }
    command.last = false;
  }
  // Only an entity's last command of the type decides: walk backwards and take the first seen.
  // Disposable types keep them too: a removed value is disposed after the events. Mod component
  // values live in the mod runtime and are never read here.
  const bool keepOld = !type.IsModComponent() && (sendEvents || type.indexed || type.dispose != nullptr);
  // Slots are indexed by command position, so room for the full count is needed even if few old
  // values are copied.
  if (keepOld) oldValues_.EnsureCapacity(commandCount);
  oldValuesKept_ = keepOld;
  const auto nodes = playback.store->Nodes();
  playback.BeginMarks();
  for (int32_t i = commandCount; i-- > 0;) {
    ComponentCommand& command = commands_[static_cast<size_t>(i)];
    if (!playback.Mark(command.changeIndex)) continue;
    command.last = true;
    EntityChange& change = playback.changes[static_cast<size_t>(command.changeIndex)];
    // Asks the old archetype, not the edited set, so had means "before this playback" whatever
    // earlier commands wanted.
    command.had = change.oldArchetype->componentTypes.Has(structIndex);
    if (command.action == ComponentChangedAction::Add) {
      change.componentTypes.Add(structIndex);
    } else {
      change.componentTypes.Remove(structIndex);
    }
    if (keepOld && command.had) {
      // Nothing has moved yet: the entity's row is still in its old archetype.
      const EntityNode& node = nodes[static_cast<size_t>(command.entityId)];
      oldValues_.Assign(i, node.archetype->TypedHeap(structIndex)->Row(node.compIndex));
    }
  }
}

// Needs the moves to be done: an added component has a row only in the entity's new archetype.
// Commands that are not the entity's last for this type are skipped, so overridden values never
// reach a row.
void ComponentCommands::ExecuteCommands(Ecs::Playback& playback) {
  if (type.IsModComponent()) return;  // the move gave a new row its default; no value to write
  const int32_t structIndex = type.structIndex;
  EntityStore& store = *playback.store;
  AbstractComponentIndex* index = type.indexed ? store.GetComponentIndex(structIndex) : nullptr;
  const auto nodes = store.Nodes();
  for (int32_t i = 0; i < commandCount; ++i) {
    const ComponentCommand& command = commands_[static_cast<size_t>(i)];
    if (!command.last) continue;
    const int32_t id = command.entityId;
    if (command.action == ComponentChangedAction::Add) {
      // The node already holds the new archetype and row, since moveChangedEntities updated both.
      const EntityNode& node = nodes[static_cast<size_t>(id)];
      ComponentHeap* heap = node.archetype->TypedHeap(structIndex);
      heap->AssignRow(node.compIndex, values_.At(i));
      if (!index) continue;
      if (command.had) {
        // The row now holds the new value, so the index gets the old one through the heap's stash.
        heap->StashValue(oldValues_.At(i));
        index->Update(id, values_.At(i), *heap);
      } else {
        index->Add(id, values_.At(i));
      }
    } else if (index && command.had) {
      // An index exists only for an indexed type, and for those UpdateComponentTypes keeps old
      // values, so stashOld does not return null here.
      StructHeap* oldHeap = stashOld(playback.changes[static_cast<size_t>(command.changeIndex)], i);
      index->Remove(id, *oldHeap);
    }
  }
}

// Puts the copied old value into the old archetype's heap, where index and event code can read it
// although the row is gone. Call it just before the heap is used, as other commands stash into the
// same heap.
StructHeap* ComponentCommands::stashOld(const EntityChange& change, int32_t index) {
  // Happens for mod components, and when the first subscriber arrives only after
  // UpdateComponentTypes; the event then carries a null heap.
  if (!oldValuesKept_) return nullptr;
  ComponentHeap* heap = change.oldArchetype->TypedHeap(type.structIndex);
  heap->StashValue(oldValues_.At(index));
  return heap;
}

// Reports the net change against the state before the playback. An add on an entity that had the
// component becomes Update; an add followed by a remove on an entity without it sends nothing.
void ComponentCommands::SendCommandEvents(Ecs::Playback& playback) {
  EntityStore& store = *playback.store;
  const int32_t structIndex = type.structIndex;
  for (int32_t i = 0; i < commandCount; ++i) {
    const ComponentCommand& command = commands_[static_cast<size_t>(i)];
    if (!command.last) continue;
    const EntityChange& change = playback.changes[static_cast<size_t>(command.changeIndex)];
    if (command.action == ComponentChangedAction::Add) {
      if (!store.OnComponentAdded().HasSubscribers()) continue;
      StructHeap* oldHeap = command.had ? stashOld(change, i) : nullptr;
      store.OnComponentAdded().Invoke(ComponentChanged{
          &store, oldHeap, command.entityId,
          command.had ? ComponentChangedAction::Update : ComponentChangedAction::Add, structIndex});
    } else if (command.had && store.OnComponentRemoved().HasSubscribers()) {
      store.OnComponentRemoved().Invoke(ComponentChanged{&store, stashOld(change, i), command.entityId,
                                                         ComponentChangedAction::Remove, structIndex});
    }
  }
}

// Disposes only values whose removal was final; a value replaced by an add is not disposed here.
// One failing dispose does not stop the rest, and the first exception is rethrown after the loop.
void ComponentCommands::DisposeRemoved() {
  if (!type.dispose || !oldValuesKept_) return;
  std::exception_ptr first;
  for (int32_t i = 0; i < commandCount; ++i) {
    const ComponentCommand& command = commands_[static_cast<size_t>(i)];
    if (!command.last || !command.had || command.action != ComponentChangedAction::Remove) continue;
    try {
      type.dispose(oldValues_.At(i));
    } catch (...) {
      if (!first) first = std::current_exception();
    }
  }
  if (first) std::rethrow_exception(first);
}

void ComponentCommands::Reset() {
  // Runs before commandCount is zeroed, as the count tells how many slots to reset.
  values_.ResetValues(commandCount);
  if (oldValuesKept_) oldValues_.ResetValues(commandCount);
  oldValuesKept_ = false;
  commands_.clear();
  commandCount = 0;
}

// ---- CommandBuffer -----------------------------------------------------------------------------

CommandBuffer::CommandBuffer(EntityStore& store) : store_(&store) {
  // Slots stay null until a type is first recorded, so a new buffer costs one pointer per struct
  // index.
  componentCommands_.resize(static_cast<size_t>(EntitySchemaHolder::Schema().maxStructIndex));
}

CommandBuffer::~CommandBuffer() = default;

// Called by the recording methods before they change anything, so a buffer already handed back
// cannot collect commands.
void CommandBuffer::checkReuse() const {
  if (!returned_) return;
  throw InvalidOperationException(ReuseBuffer ? "CommandBuffer - buffers returned to store"
                                              : "Reused CommandBuffer after Playback(). ReuseBuffer: false");
}

// The index is narrowed to one byte, which covers the 256 indexes of a BitSet. The entity is
// looked up only at playback, so a missing one is reported there.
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

// Takes the id at once so that later commands can refer to it, but the node is created only at
// playback.
int32_t CommandBuffer::CreateEntity() {
  checkReuse();
  const int32_t id = store_->NewId();
  entityCommands_.push_back({EntityCommandAction::Create, id});
  hasCommands_ = true;
  return id;
}

// Creates the recorder of a type on first use. The returned reference survives growth of the
// vector, because the vector holds pointers.
ComponentCommands& CommandBuffer::componentCommands(int32_t structIndex) {
  const auto at = static_cast<size_t>(structIndex);
  if (at >= componentCommands_.size()) componentCommands_.resize(at + 1);
  auto& slot = componentCommands_[at];
  if (!slot) slot = std::make_unique<ComponentCommands>(SchemaTypeUtils::GetComponentType(structIndex));
  return *slot;
}

int32_t CommandBuffer::addComponent(int32_t entityId, int32_t structIndex, const void* value) {
  checkReuse();
  const int32_t position = componentCommands(structIndex).RecordAdd(entityId, value);
  // Set only after the recorder exists: the loops over this set dereference its slot without a
  // null check.
  changedComponentTypes_.Add(structIndex);
  hasCommands_ = true;
  return position;
}

namespace {
const ComponentType& componentTypeAt(int32_t structIndex) {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  // Valid struct indexes run from 1 to maxStructIndex - 1; index 0 is refused.
  if (structIndex < 1 || structIndex >= schema.maxStructIndex) {
    throw ArgumentOutOfRangeException("structIndex", "no component type has struct index " +
                                                         std::to_string(structIndex));
  }
  return *schema.components[static_cast<size_t>(structIndex)];
}
}  // namespace

// The untyped way to record an add. It takes exactly structSize bytes of a plain type, or an empty
// value for a mod component, because further down the bytes are copied without another check.
int32_t CommandBuffer::AddComponent(int32_t entityId, int32_t structIndex, std::span<const std::byte> value) {
  const ComponentType& type = componentTypeAt(structIndex);
  if (type.IsModComponent()) {
    if (!value.empty()) {
      throw ArgumentException("the store does not write the rows of mod component " + type.name +
                                  "; pass its value to the mod runtime",
                              "value");
    }
    // ComponentValues keeps a zeroed slot per command; nothing reads it for a mod type.
    const std::vector<std::byte> unused(static_cast<size_t>(type.structSize));
    return addComponent(entityId, structIndex, unused.data());
  }
  // Such a type must be copied by its own operations; raw bytes are not a constructed value.
  if (!type.isBlittable) {
    throw ArgumentException("component type " + type.name + " is not plain bytes; record it with its typed form",
                            "structIndex");
  }
  if (value.size() != static_cast<size_t>(type.structSize)) {
    throw ArgumentException("component type " + type.name + " has " + std::to_string(type.structSize) +
                                " bytes, the value " + std::to_string(value.size()),
                            "value");
  }
  return addComponent(entityId, structIndex, value.data());
}

int32_t CommandBuffer::RemoveComponent(int32_t entityId, int32_t structIndex) {
  // Called only for its range check; the result is not needed.
  componentTypeAt(structIndex);
  return removeComponent(entityId, structIndex);
}

int32_t CommandBuffer::removeComponent(int32_t entityId, int32_t structIndex) {
  checkReuse();
  const int32_t position = componentCommands(structIndex).RecordRemove(entityId);
  changedComponentTypes_.Add(structIndex);
  hasCommands_ = true;
  return position;
}

int32_t CommandBuffer::addScript(int32_t entityId, std::shared_ptr<Script> script, TypeId scriptClass,
                                 std::string_view className) {
  checkReuse();
  if (!script) throw ArgumentNullException("script");
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  const auto it = schema.scriptTypeByType.find(scriptClass);
  ScriptCommand command;
  command.script = std::move(script);
  command.entityId = entityId;
  // Index 0 marks a class that is not registered. Recording still succeeds; playback looks the
  // class up again and throws if it is still missing.
  command.scriptIndex = it == schema.scriptTypeByType.end() ? 0 : static_cast<uint8_t>(it->second->scriptIndex);
  command.action = ScriptChangedAction::Add;
  command.scriptClass = scriptClass;
  command.className = className;
  scriptCommands_.push_back(std::move(command));
  hasCommands_ = true;
  return static_cast<int32_t>(scriptCommands_.size()) - 1;
}

// Needs no script object, since playback finds the script by its type.
int32_t CommandBuffer::removeScript(int32_t entityId, int32_t scriptIndex) {
  checkReuse();
  ScriptCommand command;
  command.entityId = entityId;
  command.scriptIndex = static_cast<uint8_t>(scriptIndex);
  command.action = ScriptChangedAction::Remove;
  scriptCommands_.push_back(std::move(command));
  hasCommands_ = true;
  return static_cast<int32_t>(scriptCommands_.size()) - 1;
}

// Shares one list with RemoveChild, so adds and removes of the same child play back in the order
// recorded.
int32_t CommandBuffer::AddChild(int32_t parentId, int32_t childId) {
  checkReuse();
  childCommands_.push_back({parentId, childId, ChildEntitiesChangedAction::Add});
  hasCommands_ = true;
  return static_cast<int32_t>(childCommands_.size()) - 1;
}

int32_t CommandBuffer::RemoveChild(int32_t parentId, int32_t childId) {
  checkReuse();
  childCommands_.push_back({parentId, childId, ChildEntitiesChangedAction::Remove});
  hasCommands_ = true;
  return static_cast<int32_t>(childCommands_.size()) - 1;
}

// Counts recorded commands, including overridden ones: two adds to the same entity count as 2.
int32_t CommandBuffer::GetComponentCommandsCount() const {
  int32_t count = 0;
  changedComponentTypes_.ForEach(
      [&](int structIndex) { count += componentCommands_[static_cast<size_t>(structIndex)]->commandCount; });
  return count;
}

std::string CommandBuffer::ToString() const {
  return "component commands: " + std::to_string(GetComponentCommandsCount()) +
         "  tag commands: " + std::to_string(tagCommands_.size());
}

void CommandBuffer::reset() {
  // Must run before changedComponentTypes_ is emptied, as that set tells which recorders hold
  // commands.
  changedComponentTypes_.ForEach([&](int structIndex) { componentCommands_[static_cast<size_t>(structIndex)]->Reset(); });
  // clear() keeps the storage, so a reused buffer records without allocating.
  tagCommands_.clear();
  scriptCommands_.clear();
  childCommands_.clear();
  entityCommands_.clear();
  hasCommands_ = false;
  changedComponentTypes_ = {};
}

void CommandBuffer::returnToStore() {
  // A buffer with ReuseBuffer set stays with its owner, and returned_ keeps any other from being
  // handed back twice.
  if (ReuseBuffer || returned_) return;
  returned_ = true;
  store_->ReturnCommandBuffer(this);
}

// Nothing is rolled back on failure: steps already played remain. The first exception is held
// until the buffer is reset, the shared playback state cleared and the lock released, then it is
// rethrown.
void CommandBuffer::Playback() {
  if (!hasCommands_) {
    returnToStore();
    return;
  }
  // Held until the cleanup is done, so event handlers run under the structural lock.
  ReaderWriterLockMgr guard(store_->GetStructuralLock(), 2);
  // Throws before anything is played or reset, so the commands stay recorded.
  if (store_->QueryLoopDepth().load(std::memory_order_acquire) > 0) {
    throw EntityStoreBase::StructuralChangeWithinQueryLoop();
  }
  // Belongs to the store, not to this buffer, so it must be left cleared for the next playback.
  Ecs::Playback& playback = store_->GetPlayback();
  const bool hasComponentCommands = !changedComponentTypes_.IsEmpty();
  std::exception_ptr failure;
  bool moved = false;
  try {
    // Must come first: commands on an entity created in this buffer find its node only after this
    // step.
    if (!entityCommands_.empty()) playEntityCommands(playback);
    // Tags and components edit the same change records, so adding a tag and two components costs
    // one move instead of three.
    if (!tagCommands_.empty()) foldTagCommands(playback);
    if (hasComponentCommands) {
      const bool sendEvents = store_->OnComponentAdded().HasSubscribers() || store_->OnComponentRemoved().HasSubscribers();
      changedComponentTypes_.ForEach([&](int structIndex) {
        componentCommands_[static_cast<size_t>(structIndex)]->UpdateComponentTypes(playback, sendEvents);
      });
    }
    moveChangedEntities(playback);
    // Until this point the old values still live in their rows; disposing their copies after an
    // earlier failure would release data the entities still use.
    moved = true;
    if (hasComponentCommands) {
      changedComponentTypes_.ForEach(
          [&](int structIndex) { componentCommands_[static_cast<size_t>(structIndex)]->ExecuteCommands(playback); });
    }
    // Scripts and children follow the value writes, so whatever they trigger sees the final
    // components.
    if (!scriptCommands_.empty()) playScriptCommands();
    if (!childCommands_.empty()) playChildCommands();
    if (!tagCommands_.empty()) sendTagEvents(playback);
    // Asked again because handlers run during playback may have changed the subscriptions.
    if (hasComponentCommands &&
        (store_->OnComponentAdded().HasSubscribers() || store_->OnComponentRemoved().HasSubscribers())) {
      changedComponentTypes_.ForEach(
          [&](int structIndex) { componentCommands_[static_cast<size_t>(structIndex)]->SendCommandEvents(playback); });
    }
  } catch (...) {
    failure = std::current_exception();
  }
  // Removed values left their rows with the moves; release what they own, events or not.
  if (moved && hasComponentCommands) {
    changedComponentTypes_.ForEach([&](int structIndex) {
      // Caught per type, so one failing type does not keep the others from disposing; an earlier
      // failure takes precedence.
      try {
        componentCommands_[static_cast<size_t>(structIndex)]->DisposeRemoved();
      } catch (...) {
        if (!failure) failure = std::current_exception();
      }
    });
  }
  reset();
  // Comes after events and index updates, which still read the change records.
  playback.Clear();
  returnToStore();
  guard.ExitLock();
  if (failure) std::rethrow_exception(failure);
}

void CommandBuffer::playEntityCommands(Ecs::Playback&) {
  // By index: an event subscriber may record into this buffer while it plays back.
  for (size_t i = 0; i < entityCommands_.size(); ++i) {
    // A copy, because recording from a subscriber may reallocate the list.
    const EntityCommand command = entityCommands_[i];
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
    // The id was only reserved while recording, so the node array may still be too short for it.
    store_->EnsureNodesLength(id);
    int16_t revision = 0;
    // The entity starts in the default archetype and gets its recorded components and tags with
    // the later move, so create handlers do not see them yet.
    store_->CreateEntityNode(store_->DefaultArchetype(), id, revision);
    if (store_->OnEntityCreate().HasSubscribers()) {
      store_->OnEntityCreate().Invoke(EntityCreate{Entity(store_, id, revision)});
    }
  }
}

// The last command on a tag wins. Adding and then removing a tag the entity lacked leaves the set
// as it was, so it causes neither a move nor a tag event.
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
  // Fetched once, as moving entities creates no nodes.
  const auto nodes = store_->Nodes();
  for (int32_t i = 0; i < playback.count; ++i) {
    const EntityChange& change = playback.changes[static_cast<size_t>(i)];
    Archetype& old = *change.oldArchetype;
    // The commands had no net effect on the entity's type, for example adding a tag it already
    // had; an added value is still written later into the row it keeps.
    if (change.componentTypes == old.componentTypes && change.tags == old.tags) continue;
    Archetype& target = store_->GetArchetype(change.componentTypes, change.tags);
    EntityNode& node = nodes[static_cast<size_t>(change.entityId)];
    // Row and archetype together locate the entity's data, so both must be updated before anything
    // reads the node again.
    node.compIndex = old.MoveEntityTo(change.entityId, node.compIndex, target);
    node.archetype = &target;
  }
}

// Looks entities up afresh, since a handler may have deleted one since the moves; a missing entity
// ends the playback with an exception.
void CommandBuffer::playScriptCommands() {
  const EntitySchema& schema = EntitySchemaHolder::Schema();
  StoreExtension& extension = store_->Extension();
  for (size_t i = 0; i < scriptCommands_.size(); ++i) {
    const ScriptCommand command = scriptCommands_[i];
    if (command.action == ScriptChangedAction::Replace) continue;
    Entity entity;
    if (!store_->TryGetEntityById(command.entityId, entity)) {
      throw EntityStore::EntityArgumentNullException(command.entityId, "entity");
    }
    if (command.action == ScriptChangedAction::Remove) {
      const int32_t entry = extension.EntryIndexOf(command.entityId);
      // Entry 0 means there is nothing to remove from, so the command is passed over silently.
      if (entry != 0) extension.RemoveScript(entity, *schema.scripts[command.scriptIndex], entry);
      continue;
    }
    // Looked up by class rather than by the recorded index, which is 0 for a class unknown at
    // recording.
    const auto it = schema.scriptTypeByType.find(command.scriptClass);
    if (it == schema.scriptTypeByType.end()) {
      throw KeyNotFoundException("The given key '" + std::string(command.className) +
                                 "' was not present in the dictionary.");
    }
    extension.AddScript(entity, command.script, *it->second);
  }
}

void CommandBuffer::playChildCommands() {
  for (size_t i = 0; i < childCommands_.size(); ++i) {
    // Copied, and looped by index, because a handler may append to the list meanwhile.
    const ChildCommand command = childCommands_[i];
    if (command.action == ChildEntitiesChangedAction::Remove) {
      store_->RemoveChild(command.parentId, command.childId);
      continue;
    }
    // Either end may have been deleted since recording: AddChild refuses a dead one.
    store_->AddChild(command.parentId, command.childId);
  }
}

// Sends at most one event per entity, comparing its final tags with those of its old archetype,
// however many tag commands it had.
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
