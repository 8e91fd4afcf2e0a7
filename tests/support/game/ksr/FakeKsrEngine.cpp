#include "tests/support/game/ksr/FakeKsrEngine.h"

#include <atomic>
#include <stdexcept>

#include "hly/platform.h"

namespace hly::test {

namespace {

std::atomic<FakeKsrEngine*> g_engine{nullptr};

FakeKsrEngine& Engine() {
  FakeKsrEngine* engine = g_engine.load();
  if (engine == nullptr) std::abort();  // an engine function ran without an engine
  return *engine;
}

void* GAME_CALL GameAllocate(std::uint64_t size) {
  Engine().Record(FakeKsrEngine::kAllocate);
  return Engine().Allocate(size);
}
void* GAME_CALL ConstructExtraList(void* memory) {
  Engine().Record(FakeKsrEngine::kConstructExtraList);
  if (memory == nullptr) return nullptr;
  std::memset(memory, 0, sizeof(FakeKsrEngine::ExtraList));
  static_cast<FakeKsrEngine::ExtraList*>(memory)->stackCount = 1;
  return memory;
}
void GAME_CALL SetDurability(void* list, float value) {
  Engine().Record(FakeKsrEngine::kSetDurability);
  auto* l = static_cast<FakeKsrEngine::ExtraList*>(list);
  l->hasDurability = 1;
  l->durability = value;
}
void GAME_CALL SetCharge(void* list, float value) {
  Engine().Record(FakeKsrEngine::kSetCharge);
  auto* l = static_cast<FakeKsrEngine::ExtraList*>(list);
  l->hasCharge = 1;
  l->charge = value;
}
void GAME_CALL RemoveExtra(void* list, std::uint8_t type) {
  Engine().Record(FakeKsrEngine::kRemoveExtra);
  auto* l = static_cast<FakeKsrEngine::ExtraList*>(list);
  if (type == FakeKsrEngine::kExtraDurability) l->hasDurability = 0;
  if (type == FakeKsrEngine::kExtraCharge) l->hasCharge = 0;
}
void* GAME_CALL BaseContainer(void* reference) {
  Engine().Record(FakeKsrEngine::kBaseContainer);
  return Engine().ContainerOf(reference);
}
std::int32_t GAME_CALL CountInContainer(void* container, void* form) {
  Engine().Record(FakeKsrEngine::kCountInContainer);
  return Engine().CountIn(container, form);
}
std::int16_t GAME_CALL StackCount(void* list) {
  Engine().Record(FakeKsrEngine::kStackCount);
  return static_cast<FakeKsrEngine::ExtraList*>(list)->stackCount;
}
void* GAME_CALL LookupFormById(std::uint32_t id) {
  Engine().Record(FakeKsrEngine::kLookupFormById);
  return Engine().FindForm(id);
}
void* GAME_CALL DynamicCast(void* object, std::int32_t, void* source, void* target, std::int32_t) {
  FakeKsrEngine& e = Engine();
  e.Record(FakeKsrEngine::kDynamicCast);
  if (object == nullptr || source == nullptr || target == nullptr) return nullptr;
  const auto offset = reinterpret_cast<std::uintptr_t>(target) - e.Base();
  if (offset == FakeKsrEngine::kNameDescriptor) return e.NameOf(object);
  return e.IsA(object, offset) ? object : nullptr;
}

const char* GAME_CALL SpaceEditorId(void* space) { return Engine().EditorIdOf(space); }
std::uint64_t GAME_CALL NoMovementFlags(void*) { return 0; }
std::uint16_t GAME_CALL ActorLevel(void* actor) { return FakeKsrEngine::Read<std::uint16_t>(actor, FakeKsrEngine::kActorLevel); }
}  // namespace

void FakeKsrEngine::InstallLevelFunction() { image_.Function(kActorGetLevel, reinterpret_cast<const void*>(&ActorLevel)); }

FakeKsrEngine::FakeKsrEngine(GameImageBuilder& image) : image_(image) {
  FakeKsrEngine* expected = nullptr;
  if (!g_engine.compare_exchange_strong(expected, this)) throw std::logic_error("one fake older engine at a time");
}

FakeKsrEngine::~FakeKsrEngine() { g_engine.store(nullptr); }

FakeKsrEngine* FakeKsrEngine::Current() { return g_engine.load(); }

void FakeKsrEngine::Install() {
  image_.Function(kAllocate, reinterpret_cast<const void*>(&GameAllocate));
  image_.Function(kConstructExtraList, reinterpret_cast<const void*>(&ConstructExtraList));
  image_.Function(kSetDurability, reinterpret_cast<const void*>(&SetDurability));
  image_.Function(kSetCharge, reinterpret_cast<const void*>(&SetCharge));
  image_.Function(kRemoveExtra, reinterpret_cast<const void*>(&RemoveExtra));
  image_.Function(kBaseContainer, reinterpret_cast<const void*>(&BaseContainer));
  image_.Function(kCountInContainer, reinterpret_cast<const void*>(&CountInContainer));
  image_.Function(kStackCount, reinterpret_cast<const void*>(&StackCount));
  image_.Function(kLookupFormById, reinterpret_cast<const void*>(&LookupFormById));
  image_.Function(kDynamicCast, reinterpret_cast<const void*>(&DynamicCast));
  player_ = image_.Global<void*>(kPlayerGlobal, nullptr);
  const std::uint64_t descriptor[2] = {0x44455343, 0};  // contents unread: only the addresses matter
  for (std::uint64_t offset : {kFormDescriptor, kReferenceDescriptor, kActorDescriptor, kNameDescriptor, kMagicItemDescriptor}) {
    image_.Table(offset, descriptor, sizeof descriptor);
  }
  auto table = [](const std::map<std::size_t, const void*>& slots) {
    return std::vector<std::pair<std::size_t, const void*>>(slots.begin(), slots.end());
  };
  // An actor's table starts as a reference's: the actor's own slots win.
  std::map<std::size_t, const void*> actor = referenceSlots_;
  for (const auto& [slot, fn] : actorSlots_) actor[slot] = fn;
  image_.VTable(kReferenceVTable, kVTableSlots, table(referenceSlots_));
  image_.VTable(kActorVTable, kVTableSlots, table(actor));
  std::map<std::size_t, const void*> process = processSlots_;
  process.emplace(0x5A8 / 8, reinterpret_cast<const void*>(&NoMovementFlags));
  image_.VTable(kProcessVTable, kVTableSlots, table(process));
  image_.VTable(kSpaceVTable, kVTableSlots, {{kSpaceEditorIdSlot, reinterpret_cast<const void*>(&SpaceEditorId)}});
}

void FakeKsrEngine::Record(std::uint64_t function) {
  if (!recording_.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(lock_);
  calls_.emplace_back(function, std::this_thread::get_id());
}

std::vector<std::pair<std::uint64_t, std::thread::id>> FakeKsrEngine::Calls() const {
  std::lock_guard lock(lock_);
  return calls_;
}

std::size_t FakeKsrEngine::Allocations() const {
  std::lock_guard lock(lock_);
  return allocations_;
}

void* FakeKsrEngine::Allocate(std::size_t size) {
  std::lock_guard lock(lock_);
  ++allocations_;
  auto block = std::make_unique<std::uint8_t[]>(size);
  std::memset(block.get(), 0xCD, size);  // the game's allocator does not clear
  void* p = block.get();
  blocks_.push_back(std::move(block));
  return p;
}

void* FakeKsrEngine::NewObject(std::size_t size, Kind kind, std::uint64_t vtable) {
  auto block = std::make_unique<std::uint8_t[]>(size);
  std::memset(block.get(), 0, size);
  void* p = block.get();
  if (vtable != 0) Write<std::uint64_t>(p, 0, image_.Base() + vtable);
  std::lock_guard lock(lock_);
  kinds_[p] = kind;
  blocks_.push_back(std::move(block));
  return p;
}

void* FakeKsrEngine::AddMagicItem(std::uint32_t formId) {
  void* item = NewObject(0x100, Kind::MagicItem, 0);
  Write<std::uint32_t>(item, kFormId, formId);
  std::lock_guard lock(lock_);
  byId_[formId] = item;
  return item;
}

void* FakeKsrEngine::AddBaseForm(std::uint32_t formId, std::uint8_t type, const std::string& name) {
  void* form = NewObject(0x400, Kind::Form, 0);  // an NPC form's documented fields reach +0x1D8
  Write<std::uint8_t>(form, kFormType, type);
  Write<std::uint32_t>(form, kFormId, formId);
  std::lock_guard lock(lock_);
  byId_[formId] = form;
  if (!name.empty()) {
    // Name component {+0x8 text, +0x10 16-bit length}; the text lives in the same block.
    auto block = std::make_unique<std::uint8_t[]>(0x20 + name.size() + 1);
    std::memset(block.get(), 0, 0x20 + name.size() + 1);
    char* text = reinterpret_cast<char*>(block.get() + 0x20);
    std::memcpy(text, name.data(), name.size());
    Write<const char*>(block.get(), 0x8, text);
    Write<std::uint16_t>(block.get(), 0x10, static_cast<std::uint16_t>(name.size()));
    names_[form] = block.get();
    blocks_.push_back(std::move(block));
  }
  return form;
}

void* FakeKsrEngine::AddCell(std::uint32_t formId, bool interior, std::int32_t gridX, std::int32_t gridY) {
  void* cell = NewObject(0x100, Kind::Cell, kSpaceVTable);
  Write<std::uint8_t>(cell, kFormType, kTypeCell);
  Write<std::uint32_t>(cell, kFormId, formId);
  Write<std::uint8_t>(cell, 0x40, interior ? 1 : 0);  // the fake's own fields
  Write<std::int32_t>(cell, 0x44, gridX);
  Write<std::int32_t>(cell, 0x48, gridY);
  if (!interior) Write<void*>(cell, kCellGrid, static_cast<std::uint8_t*>(cell) + 0x44);
  std::lock_guard lock(lock_);
  byId_[formId] = cell;
  return cell;
}

void* FakeKsrEngine::AddWorldSpace(std::uint32_t formId, const std::string& editorId) {
  void* space = NewObject(0x100, Kind::Form, kSpaceVTable);
  Write<std::uint32_t>(space, kFormId, formId);
  SetEditorId(space, editorId);
  std::lock_guard lock(lock_);
  byId_[formId] = space;
  return space;
}

void FakeKsrEngine::SetCellWorldSpace(void* cell, void* worldSpace) { Write<void*>(cell, kCellWorldSpace, worldSpace); }

void FakeKsrEngine::SetEditorId(void* space, const std::string& editorId) {
  std::lock_guard lock(lock_);
  editorIds_[space] = editorId;
}

const char* FakeKsrEngine::EditorIdOf(const void* space) const {
  std::lock_guard lock(lock_);
  auto it = editorIds_.find(space);
  return it == editorIds_.end() ? nullptr : it->second.c_str();
}

void* FakeKsrEngine::AddReference(std::uint32_t refId, void* baseForm, void* cell) {
  void* ref = NewObject(0x200, Kind::Reference, kReferenceVTable);
  Write<std::uint8_t>(ref, kFormType, 0);
  Write<std::uint32_t>(ref, kFormId, refId);
  Write<void*>(ref, kRefBaseForm, baseForm);
  Write<void*>(ref, kRefParentCell, cell);
  std::lock_guard lock(lock_);
  byId_[refId] = ref;
  return ref;
}

void* FakeKsrEngine::AddActor(std::uint32_t refId, void* baseForm, void* cell, bool withProcess) {
  // Any actor may be the player, whose documented fields reach +0xA58 (the difficulty values).
  void* actor = NewObject(0x1000, Kind::Actor, kActorVTable);
  Write<std::uint32_t>(actor, kFormId, refId);
  Write<void*>(actor, kRefBaseForm, baseForm);
  Write<void*>(actor, kRefParentCell, cell);
  void* process = nullptr;
  if (withProcess) {
    process = NewObject(0x300, Kind::Form, kProcessVTable);  // documented fields reach +0x272
    Write<void*>(actor, kActorProcess, process);
  }
  std::lock_guard lock(lock_);
  kinds_.erase(process);
  if (process != nullptr) processes_[actor] = process;
  byId_[refId] = actor;
  return actor;
}

void* FakeKsrEngine::Process(void* actor) const { return Read<void*>(actor, kActorProcess); }

void FakeKsrEngine::SetPlayer(void* actor) {
  if (player_ == nullptr) throw std::logic_error("Install the fake engine before setting a player");
  std::atomic_ref<void*>(*player_).store(actor);
}

void* FakeKsrEngine::Player() const { return player_ == nullptr ? nullptr : std::atomic_ref<void*>(*player_).load(); }

void FakeKsrEngine::Remove(void* form) {
  std::lock_guard lock(lock_);
  kinds_.erase(form);
  for (auto it = byId_.begin(); it != byId_.end();) it = it->second == form ? byId_.erase(it) : std::next(it);
}

void FakeKsrEngine::AddExtra(void* reference, std::uint8_t type, void* data) {
  void* node = NewObject(0x20, Kind::Form, 0);
  {
    std::lock_guard lock(lock_);
    kinds_.erase(node);
  }
  Write<std::uint8_t>(node, 0x8, type);
  Write<void*>(node, 0x10, Read<void*>(reference, kRefExtraList));
  Write<void*>(node, 0x18, data);
  Write<void*>(reference, kRefExtraList, node);
}

void* FakeKsrEngine::FindExtra(void* reference, std::uint8_t type) const {
  for (void* node = Read<void*>(reference, kRefExtraList); node != nullptr; node = Read<void*>(node, 0x10)) {
    if (Read<std::uint8_t>(node, 0x8) == type) return Read<void*>(node, 0x18);
  }
  return nullptr;
}

void* FakeKsrEngine::AddInventoryChange(void* reference, void* form, std::int32_t count) {
  void* changes = FindExtra(reference, kExtraInventoryChanges);
  if (changes == nullptr) {
    // Inventory changes: the first field points to the head node {entry, next} of the change list.
    changes = NewObject(0x20, Kind::Form, 0);
    Write<void*>(changes, 0x0, NewObject(0x10, Kind::Form, 0));
    AddExtra(reference, kExtraInventoryChanges, changes);
  }
  void* entry = NewObject(0x20, Kind::Form, 0);
  Write<std::int32_t>(entry, 0x8, count);
  Write<void*>(entry, 0x10, form);
  void* node = Read<void*>(changes, 0x0);
  {
    std::lock_guard lock(lock_);
    kinds_.erase(node);
  }
  while (Read<void*>(node, 0x0) != nullptr && Read<void*>(node, 0x8) != nullptr) node = Read<void*>(node, 0x8);
  if (Read<void*>(node, 0x0) == nullptr) {
    Write<void*>(node, 0x0, entry);
  } else {
    void* next = NewObject(0x10, Kind::Form, 0);
    Write<void*>(next, 0x0, entry);
    Write<void*>(node, 0x8, next);
    std::lock_guard lock(lock_);
    kinds_.erase(next);
  }
  std::lock_guard lock(lock_);
  kinds_.erase(changes);
  kinds_.erase(entry);
  return entry;
}

void* FakeKsrEngine::AddStackToChange(void* entry, std::int16_t stackCount, float health, float charge, bool worn) {
  auto* list = static_cast<ExtraList*>(NewObject(sizeof(ExtraList), Kind::Form, 0));
  list->stackCount = stackCount;
  list->hasDurability = health != -1.0f ? 1 : 0;
  list->durability = health;
  list->hasCharge = charge != -1.0f ? 1 : 0;
  list->charge = charge;
  if (worn) list->reserved[0x13 - 12] = 0x08;
  // The entry's first field is the head node {list, next} of its extra data lists; a fresh entry's
  // head node lives in a block of its own.
  void* head = Read<void*>(entry, 0x0);
  void* node = NewObject(0x10, Kind::Form, 0);
  Write<void*>(node, 0x0, list);
  Write<void*>(node, 0x8, head);
  Write<void*>(entry, 0x0, node);
  std::lock_guard lock(lock_);
  kinds_.erase(list);
  kinds_.erase(node);
  return list;
}

void* FakeKsrEngine::FindInventoryChange(void* reference, const void* form) const {
  void* changes = FindExtra(reference, kExtraInventoryChanges);
  for (void* node = changes != nullptr ? Read<void*>(changes, 0x0) : nullptr; node != nullptr;
       node = Read<void*>(node, 0x8)) {
    void* entry = Read<void*>(node, 0x0);
    if (entry != nullptr && Read<void*>(entry, 0x10) == form) return entry;
  }
  return nullptr;
}

std::int32_t FakeKsrEngine::ChangeCount(const void* entry) { return Read<std::int32_t>(entry, 0x8); }

void FakeKsrEngine::SetBaseContainerCount(void* baseForm, void* itemForm, std::int32_t count) {
  std::lock_guard lock(lock_);
  void*& container = containers_[baseForm];
  if (container == nullptr) {
    auto block = std::make_unique<std::uint8_t[]>(0x40);
    container = block.get();
    blocks_.push_back(std::move(block));
  }
  auto& counts = containerCounts_[container];
  if (counts.find(itemForm) == counts.end()) {
    // Item {+0x8 form} and its node {item, next}, appended to the list at +0x10.
    auto item = std::make_unique<std::uint8_t[]>(0x20);
    Write<void*>(item.get(), 0x8, itemForm);
    auto node = std::make_unique<std::uint8_t[]>(0x10);
    Write<void*>(node.get(), 0x0, item.get());
    void* last = container;
    std::size_t next = 0x10;
    while (Read<void*>(last, next) != nullptr) {
      last = Read<void*>(last, next);
      next = 0x8;
    }
    Write<void*>(last, next, node.get());
    blocks_.push_back(std::move(item));
    blocks_.push_back(std::move(node));
  }
  counts[itemForm] = count;
}

void* FakeKsrEngine::FindForm(std::uint32_t id) const {
  std::lock_guard lock(lock_);
  auto it = byId_.find(id);
  return it == byId_.end() ? nullptr : it->second;
}

bool FakeKsrEngine::IsA(const void* object, std::uint64_t descriptorOffset) const {
  std::lock_guard lock(lock_);
  auto it = kinds_.find(object);
  if (it == kinds_.end()) return false;
  switch (descriptorOffset) {
    case kFormDescriptor:
      return true;
    case kReferenceDescriptor:
      return it->second == Kind::Reference || it->second == Kind::Actor;
    case kActorDescriptor:
      return it->second == Kind::Actor;
    case kMagicItemDescriptor:
      return it->second == Kind::MagicItem;
    default:
      return false;
  }
}

void* FakeKsrEngine::NameOf(void* form) const {
  std::lock_guard lock(lock_);
  auto it = names_.find(form);
  return it == names_.end() ? nullptr : it->second;
}

void* FakeKsrEngine::ContainerOf(void* reference) const {
  if (reference == nullptr) return nullptr;
  void* base = Read<void*>(reference, kRefBaseForm);
  std::lock_guard lock(lock_);
  auto it = containers_.find(base);
  return it == containers_.end() ? nullptr : it->second;
}

std::int32_t FakeKsrEngine::CountIn(void* container, void* form) const {
  std::lock_guard lock(lock_);
  auto it = containerCounts_.find(container);
  if (it == containerCounts_.end()) return 0;
  auto found = it->second.find(form);
  return found == it->second.end() ? 0 : found->second;
}

}  // namespace hly::test
