/*
 * Plants C++ functions, tables and globals at fixed offsets of a fake game image, so that code
 * under test can call them as it would the game's own. Each planted function finds the current
 * engine through g_engine and mostly notes its offset with Record before handing the work to a
 * method. Game objects are raw memory blocks read and written at byte offsets, while side maps
 * under lock_ hold what the memory does not show, above all kinds_, which decides what a cast
 * accepts. Slots must be set before Install, and Install must run before SetPlayer and MakeSky;
 * the other Install methods add their own groups of functions. Tests prepare state and failures
 * first, then read copies of the recorded results.
 */
#include "tests/support/game/ksr/FakeKsrEngine.h"

#include <algorithm>
#include <atomic>
#include <stdexcept>

#include "hly/platform.h"

namespace hly::test {

namespace {

// The planted functions are plain function pointers with no context argument, so this global is
// their only way to an engine. It is atomic because they may run on a different thread from the
// one that constructs or switches engines.
std::atomic<FakeKsrEngine*> g_engine{nullptr};

// Looks the engine up afresh on each call. Code that still calls a planted function after the
// engine's destructor or ClearCurrent ends the process here instead of working on a null engine.
FakeKsrEngine& Engine() {
  FakeKsrEngine* engine = g_engine.load();
  if (engine == nullptr) std::abort();  // an engine function ran without an engine
  return *engine;
}

// Recorded before the allocation is tried, so a call that FailAllocations turns into null still
// appears in Calls.
void* GAME_CALL GameAllocate(std::uint64_t size) {
  Engine().Record(FakeKsrEngine::kAllocate);
  return Engine().Allocate(size);
}
// Clears the block first because Allocate hands memory out filled with 0xCD, which would read as
// set flags. A new list stands for one item, hence the count of 1. Null memory, as after a failed
// allocation, comes back as null.
void* GAME_CALL ConstructExtraList(void* memory) {
  Engine().Record(FakeKsrEngine::kConstructExtraList);
  if (memory == nullptr) return nullptr;
  std::memset(memory, 0, sizeof(FakeKsrEngine::ExtraList));
  static_cast<FakeKsrEngine::ExtraList*>(memory)->stackCount = 1;
  return memory;
}
// The list may be a block of its own or the address inside a reference; ListAt finds the right
// record for both. The flag and the value are set together, since the flag is what tells a stored
// value from an absent one.
void GAME_CALL SetDurability(void* list, float value) {
  Engine().Record(FakeKsrEngine::kSetDurability);
  auto* l = Engine().ListAt(list);
  l->hasDurability = 1;
  l->durability = value;
}
void GAME_CALL SetCharge(void* list, float value) {
  Engine().Record(FakeKsrEngine::kSetCharge);
  auto* l = Engine().ListAt(list);
  l->hasCharge = 1;
  l->charge = value;
}
// Only the presence flag is cleared and the old number stays behind, so a reader must test the
// flag before using the value. Types other than durability and charge leave the list as it was.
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
  return Engine().ListAt(list)->stackCount;
}
// The engine call takes 32 bits but the list keeps 16, so larger counts wrap: 70000 is stored as
// 4464.
void GAME_CALL SetStackCountOfList(void* list, std::int32_t count) {
  Engine().Record(FakeKsrEngine::kSetStackCount);
  Engine().ListAt(list)->stackCount = static_cast<std::int16_t>(count);
}
void* GAME_CALL TopicFormConstruct(void* memory, std::uint64_t) {
  Engine().Record(FakeKsrEngine::kTopicFormConstruct);
  return Engine().AdoptForm(memory);
}
void* GAME_CALL TopicInfoFormConstruct(void* memory, std::uint64_t) {
  Engine().Record(FakeKsrEngine::kTopicInfoFormConstruct);
  return Engine().AdoptForm(memory);
}
bool GAME_CALL TopicAddInfo(void* topic, std::uint32_t questFormId, void* info, std::uint64_t) {
  Engine().Record(FakeKsrEngine::kTopicAddInfo);
  return Engine().AddInfoToTopic(topic, questFormId, info);
}
void GAME_CALL PlayerAddTopic(void* player, void* topic, std::uint64_t, std::uint64_t) {
  Engine().Record(FakeKsrEngine::kPlayerAddTopic);
  Engine().AddKnownTopic(player, topic);
}
void* GAME_CALL ResponseConstruct(void* memory) {
  Engine().Record(FakeKsrEngine::kResponseConstruct);
  Engine().NoteResponse(memory);
  return memory;
}
// The lookup is noted before the search, so a callback set with OnLookup can still add or remove
// the form that this very call will return.
void* GAME_CALL LookupFormById(std::uint32_t id) {
  Engine().Record(FakeKsrEngine::kLookupFormById);
  Engine().NoteLookup(id);
  return Engine().FindForm(id);
}
// Tells the wanted type by the target descriptor's distance from the image base. Names are tried
// first, then enchantments by type byte, then the parts of an item, and last the object's recorded
// kind. A weapon (type 33) cast to the value descriptor, for example, gives the address 0x220
// bytes into the form.
void* GAME_CALL DynamicCast(void* object, std::int32_t, void* source, void* target, std::int32_t) {
  FakeKsrEngine& e = Engine();
  e.Record(FakeKsrEngine::kDynamicCast);
  if (object == nullptr || source == nullptr || target == nullptr) return nullptr;
  const auto offset = reinterpret_cast<std::uintptr_t>(target) - e.Base();
  if (offset == FakeKsrEngine::kNameDescriptor) return e.NameOf(object);
  // IsA with the form descriptor accepts each object still in kinds_. Testing it first means the
  // type byte is never read through a pointer the engine does not know.
  if (e.IsA(object, FakeKsrEngine::kFormDescriptor)) {
    const auto type = FakeKsrEngine::Read<std::uint8_t>(object, FakeKsrEngine::kFormType);
    if (offset == FakeKsrEngine::kEnchantmentDescriptor) return type == FakeKsrEngine::kTypeEnchantment ? object : nullptr;
    // Zero means this type has no such part, and the cast falls through to the kind test. Once a
    // part exists, PartOf's answer is final, so a part removed with DropPart gives null.
    if (const std::size_t part = FakeKsrEngine::PartOffset(type, offset); part != 0) return e.PartOf(object, offset, part);
  }
  return e.IsA(object, offset) ? object : nullptr;
}

const char* GAME_CALL SpaceEditorId(void* space) { return Engine().EditorIdOf(space); }
std::uint64_t GAME_CALL NoMovementFlags(void*) { return 0; }
std::uint16_t GAME_CALL ActorLevel(void* actor) { return FakeKsrEngine::Read<std::uint16_t>(actor, FakeKsrEngine::kActorLevel); }
// There is no random pick: the answer is the first pointer in the list, which MakeClimate fills
// with the weather the test chose.
void* GAME_CALL PickClimateWeather(void* list) {
  Engine().Record(FakeKsrEngine::kPickClimateWeather);
  return FakeKsrEngine::Read<void*>(list, 0);
}
void* GAME_CALL CreateFormInstance(std::uint8_t type) {
  Engine().Record(FakeKsrEngine::kCreateFormInstance);
  return Engine().CreateForm(type);
}
void GAME_CALL RegisterCreatedForm(void* registry, void* form) {
  Engine().Record(FakeKsrEngine::kRegisterCreatedForm);
  Engine().Register(registry, form);
}
// A text named to RefuseText makes this return false before the field is touched, so the old
// string stays. Otherwise the field gets a copy held by the engine, and the caller's buffer may go
// away afterwards. The text must not be null, as it is copied and measured.
bool GAME_CALL SetEngineString(void* field, const char* text, std::uint64_t) {
  FakeKsrEngine& e = Engine();
  e.Record(FakeKsrEngine::kSetEngineString);
  if (e.TextRefused(text)) return false;
  // An engine string field is {text, 16-bit length}.
  FakeKsrEngine::Write<const char*>(field, 0, e.KeepString(text));
  // The length leaves out the terminator, so "iron" stores 4. It has 16 bits, so texts of 65536
  // characters or more would wrap.
  FakeKsrEngine::Write<std::uint16_t>(field, 8, static_cast<std::uint16_t>(std::strlen(text)));
  return true;
}
void* GAME_CALL LookupEffectSetting(std::uint32_t code) {
  Engine().Record(FakeKsrEngine::kLookupEffectSetting);
  return Engine().FindEffectSetting(code);
}
// Fills in just the effect code and the setting pointer. An item that came from Allocate keeps
// 0xCD in its other fields until the caller sets them. The setting must not be null, since its
// code is read.
void GAME_CALL InitEffectItem(void* item, void* setting) {
  Engine().Record(FakeKsrEngine::kInitEffectItem);
  FakeKsrEngine::Write<std::uint32_t>(item, 0x08,
                                      FakeKsrEngine::Read<std::uint32_t>(setting, FakeKsrEngine::kEffectSettingCode));
  FakeKsrEngine::Write<void*>(item, 0x28, setting);
}
void GAME_CALL AppendEffectItem(void* list, void* item) {
  Engine().Record(FakeKsrEngine::kAppendEffectItem);
  Engine().AppendEffect(list, item);
}
// The first argument has to be null; anything else ends the process, so a caller that swaps or
// misplaces the arguments is noticed at once.
void GAME_CALL PotionPostCreate(void* nothing, void* form) {
  Engine().Record(FakeKsrEngine::kPotionPostCreate);
  if (nothing != nullptr) std::abort();
  Engine().NotePotionPostCreate(form);
}
void GAME_CALL EnchantableUpdate(void* part, std::int32_t) {
  Engine().Record(FakeKsrEngine::kEnchantableUpdate);
  Engine().NoteEnchantableUpdate(part);
}
// Reached through slot 0 of the vtable that CreateForm gives created items, and recorded under
// that vtable's offset. The form is only forgotten, not released: its block stays with the engine.
void GAME_CALL DestroyCreatedForm(void* form, std::int32_t free) {
  Engine().Record(FakeKsrEngine::kCreatedFormVTable);
  if (free != 1) std::abort();
  Engine().DestroyForm(form);
}
// In the calls to NoteQuest, -1 means "leave this alone". Running and stage arrive as unsigned
// bytes, so their range of 0 to 255 can never be mistaken for it, and 0 is a real value for both.
void GAME_CALL SetQuestRunning(void* quest, std::uint8_t running) {
  Engine().Record(FakeKsrEngine::kSetQuestRunning);
  Engine().NoteQuest(quest, running, -1, false);
}
void GAME_CALL SetQuestStage(void* quest, std::uint8_t stage) {
  Engine().Record(FakeKsrEngine::kSetQuestStage);
  Engine().NoteQuest(quest, -1, stage, false);
}
void GAME_CALL MarkQuestCompleted(void* quest, std::uint8_t) {
  Engine().Record(FakeKsrEngine::kMarkQuestCompleted);
  Engine().NoteQuest(quest, -1, -1, true);
}
void GAME_CALL SetPlayerActiveQuest(void* player, void* quest) {
  Engine().Record(FakeKsrEngine::kSetPlayerActiveQuest);
  FakeKsrEngine::Write<void*>(player, FakeKsrEngine::kPlayerActiveQuest, quest);
}
// Only notes the block and the size the caller claimed. The memory stays owned by the engine, so
// tests can compare the pair from Frees with what was allocated.
void GAME_CALL GameFree(void* block, std::uint64_t size) {
  Engine().Record(FakeKsrEngine::kGameFree);
  Engine().NoteFree(block, size);
}
void GAME_CALL SetGlobalEditorId(void* global, const char* name) { Engine().SetEditorId(global, name); }
// Uses the same hash as RegisterEditorId. If the two differed, a walk of the table would look in
// the wrong bucket and miss globals that are registered.
std::uint32_t GAME_CALL GlobalsBucket(void*, const char* name) { return Engine().BucketOf(name); }
bool GAME_CALL GlobalsMatch(void*, const char* name, const char* key) { return std::strcmp(name, key) == 0; }
void GAME_CALL RegisterGlobalEditorId(void*, const char* name, void* global) {
  Engine().Record(FakeKsrEngine::kRegisterGlobalEditorId);
  Engine().RegisterEditorId(name, global);
}
void* GAME_CALL GetMenuByType(std::uint32_t menuId) {
  Engine().Record(FakeKsrEngine::kGetMenuByType);
  return Engine().FindMenu(menuId);
}
void* GAME_CALL MenuTargetHolder(void* menu) {
  Engine().Record(FakeKsrEngine::kMenuTargetHolder);
  return menu;  // the fake's menu is its own target holder
}
void GAME_CALL CloseCurrentMenu() {
  Engine().Record(FakeKsrEngine::kCloseCurrentMenu);
  Engine().CloseMenu();
}
void GAME_CALL BuildHudMessage(void* record, const char* text, const char*, const char*) {
  Engine().Record(FakeKsrEngine::kBuildHudMessage);
  Engine().BuildHud(record, text);
}
void GAME_CALL QueueHudMessage(void* record, std::uint64_t, bool placement, float seconds) {
  Engine().Record(FakeKsrEngine::kQueueHudMessage);
  Engine().QueueHud(record, placement, seconds);
}
void GAME_CALL DestroyHudMessageElement(void*) {
  Engine().Record(FakeKsrEngine::kDestroyHudMessageElement);
  Engine().DestroyHudElement();
}
void GAME_CALL SetSkyWeather(void* sky, void* weather, bool flag) {
  FakeKsrEngine& e = Engine();
  e.Record(FakeKsrEngine::kSetSkyWeather);
  FakeKsrEngine::Write<void*>(sky, FakeKsrEngine::kSkyWeather, weather);
  e.RecordWeatherSet(sky, weather, flag);
}
void* GAME_CALL CreateReferenceAt(void*, void* form, const float* position, const float* rotation, void* cell,
                                  void* worldContext, std::int32_t) {
  Engine().Record(FakeKsrEngine::kCreateReferenceAt);
  return Engine().CreateReference(form, position, rotation, cell, worldContext);
}
void* GAME_CALL ReferenceWorldContext(void*) {
  Engine().Record(FakeKsrEngine::kReferenceWorldContext);
  return Engine().WorldContext();
}
// Sets bit 0x0800 and leaves the other flags alone. The call is also noted under the reference, so
// ReferenceCalls can show the order in which one reference was disabled, moved and enabled.
void GAME_CALL ReferenceDisable(void* ref) {
  Engine().Record(FakeKsrEngine::kReferenceDisable);
  Engine().NoteReferenceCall(ref, FakeKsrEngine::kReferenceDisable);
  FakeKsrEngine::SetFlags(ref, FakeKsrEngine::Flags(ref) | 0x0800);
}
// Noted but without effect on the flags: bit 0x0800 stays set until ReferenceEnable clears it.
void GAME_CALL ReferenceUndoDisable(void* ref) {
  Engine().Record(FakeKsrEngine::kReferenceUndoDisable);
  Engine().NoteReferenceCall(ref, FakeKsrEngine::kReferenceUndoDisable);
}
void GAME_CALL ReferenceEnable(void* ref) {
  Engine().Record(FakeKsrEngine::kReferenceEnable);
  Engine().NoteReferenceCall(ref, FakeKsrEngine::kReferenceEnable);
  // Clears just the disabled bit: flags of 0x0C00 become 0x0400.
  FakeKsrEngine::SetFlags(ref, FakeKsrEngine::Flags(ref) & ~0x0800u);
}
// Into the anchor's cell, at the anchor's position plus the offset.
void GAME_CALL MoveRefToAnchor(void* ref, void* anchor, float x, float y, float z) {
  Engine().Record(FakeKsrEngine::kMoveRefToAnchor);
  Engine().NoteReferenceCall(ref, FakeKsrEngine::kMoveRefToAnchor);
  FakeKsrEngine::Write<void*>(ref, FakeKsrEngine::kRefParentCell, FakeKsrEngine::Read<void*>(anchor, FakeKsrEngine::kRefParentCell));
  const float offset[3] = {x, y, z};
  for (int i = 0; i < 3; ++i) {
    // The position is three floats in a row, so y lies 4 bytes after x and z 8 bytes after. With
    // the anchor's y at 100 and an offset of 5, the reference gets 105. Rotation is not touched.
    const std::size_t at = FakeKsrEngine::kRefPosition + 4 * static_cast<std::size_t>(i);
    FakeKsrEngine::Write<float>(ref, at, FakeKsrEngine::Read<float>(anchor, at) + offset[i]);
  }
}
// Leaves no entry in Calls. The hook runs before the value is fetched and without lock_ held, so
// it may call SetActorValue and change what this same read returns.
float GAME_CALL ActorGetActorValue(void* actor, std::uint32_t id) {
  if (Engine().OnActorValueRead) Engine().OnActorValueRead(actor, id);
  return Engine().ActorValue(actor, id);
}
// Takes the base data inside an NPC form, not the form itself. AddFactionRank does that step for
// tests that hold the form.
void GAME_CALL SetFactionRank(void* baseData, void* faction, std::int8_t rank) {
  Engine().Record(FakeKsrEngine::kSetFactionRank);
  Engine().SetRank(baseData, faction, rank);
}
}  // namespace

// Adds the functions that create, move and disable references. It must run before
// AddPendingDisable, which writes through the global's address kept here.
void FakeKsrEngine::InstallReferences() {
  image_.Function(kCreateReferenceAt, reinterpret_cast<const void*>(&CreateReferenceAt));
  image_.Function(kReferenceWorldContext, reinterpret_cast<const void*>(&ReferenceWorldContext));
  image_.Function(kSetStackCount, reinterpret_cast<const void*>(&SetStackCountOfList));
  image_.Function(kReferenceDisable, reinterpret_cast<const void*>(&ReferenceDisable));
  image_.Function(kReferenceUndoDisable, reinterpret_cast<const void*>(&ReferenceUndoDisable));
  image_.Function(kReferenceEnable, reinterpret_cast<const void*>(&ReferenceEnable));
  image_.Function(kMoveRefToAnchor, reinterpret_cast<const void*>(&MoveRefToAnchor));
  image_.Function(kSetFactionRank, reinterpret_cast<const void*>(&SetFactionRank));
  pendingDisables_ = image_.Global<void*>(kPendingDisableList, nullptr);
  const std::uint64_t descriptor[2] = {0x46414354, 0};
  image_.Table(kFactionDescriptor, descriptor, sizeof descriptor);
  worldContext_ = NewObject(0x40, Kind::Form, 0);
}

// Builds an actor or a plain reference from the base form and places it. Each attempt is added to
// creations_, a failed one with a null made pointer, so tests can also see the arguments of calls
// that failed.
void* FakeKsrEngine::CreateReference(void* form, const float* position, const float* rotation, void* cell,
                                     void* worldContext) {
  // Runs with no lock held and before the failure count is read, so the hook may call the engine
  // and can even make this very creation fail.
  if (OnCreateReference) OnCreateReference();
  Creation creation{form, {position[0], position[1], position[2]}, {rotation[0], rotation[1], rotation[2]}, cell,
                    worldContext, nullptr};
  bool fail;
  std::uint32_t refId;
  {
    // The lock covers only the counters. It has to be released before AddActor or AddReference,
    // which take it themselves.
    std::lock_guard lock(lock_);
    fail = failCreationsAt_ > 0;
    if (fail) --failCreationsAt_;
    // The id is used up even when the creation fails, so a failure leaves a gap: if the first of
    // two attempts fails, the second gets the id after the skipped one.
    refId = nextRefId_++;
  }
  if (!fail) {
    const std::uint8_t type = Read<std::uint8_t>(form, kFormType);
    void* made = type == kTypeNpc || type == kTypeCreature ? AddActor(refId, form, cell) : AddReference(refId, form, cell);
    // Twelve bytes are the three floats x, y and z. They are written after the object is made,
    // since neither AddActor nor AddReference sets a position.
    std::memcpy(static_cast<std::uint8_t*>(made) + kRefPosition, position, 12);
    std::memcpy(static_cast<std::uint8_t*>(made) + kRefRotation, rotation, 12);
    creation.made = made;
  }
  std::lock_guard lock(lock_);
  creations_.push_back(creation);
  return creation.made;
}

std::vector<FakeKsrEngine::Creation> FakeKsrEngine::Creations() const {
  std::lock_guard lock(lock_);
  return creations_;
}

void FakeKsrEngine::FailReferenceCreations(int n) {
  std::lock_guard lock(lock_);
  // This is how many of the next creations fail, not which one. With 2, the next two return null
  // and the third succeeds; a new call replaces the number that was left.
  failCreationsAt_ = n;
}

void FakeKsrEngine::SetStackCount(void* list, std::int32_t count) {
  ListAt(list)->stackCount = static_cast<std::int16_t>(count);
}

// Looks only at lists that references carry themselves. Zero means nobody has touched the
// reference's own list; once OwnList has made it, even for a mere read, the count starts at 1.
std::int32_t FakeKsrEngine::StackCountSet(const void* reference) const {
  std::lock_guard lock(lock_);
  auto it = ownLists_.find(reference);
  return it == ownLists_.end() ? 0 : it->second.stackCount;
}

// Puts a node {reference, next} at the front of the list, so after adding A and then B a walk
// meets B first. Needs InstallReferences to have run.
void FakeKsrEngine::AddPendingDisable(void* reference) {
  void* node = NewObject(16, Kind::Form, 0);
  Write<void*>(node, 0, reference);
  Write<void*>(node, 8, *pendingDisables_);
  std::lock_guard lock(lock_);
  // NewObject records each block as a known object. List nodes are not forms, so they are taken
  // out again, or a cast on one would succeed.
  kinds_.erase(node);
  *pendingDisables_ = node;
}

// Kept apart from Record: it does not depend on the recording switch, and it sorts the calls by
// reference in the order they were made.
void FakeKsrEngine::NoteReferenceCall(const void* reference, std::uint64_t function) {
  std::lock_guard lock(lock_);
  referenceCalls_[reference].push_back(function);
}

std::vector<std::uint64_t> FakeKsrEngine::ReferenceCalls(const void* reference) const {
  std::lock_guard lock(lock_);
  auto it = referenceCalls_.find(reference);
  return it == referenceCalls_.end() ? std::vector<std::uint64_t>{} : it->second;
}

void FakeKsrEngine::SetActorValue(const void* actor, std::uint32_t id, float value) {
  std::lock_guard lock(lock_);
  actorValues_[{actor, id}] = value;
}

// A value that was never set reads as 0, so tests must set each value whose absence would matter.
float FakeKsrEngine::ActorValue(const void* actor, std::uint32_t id) const {
  std::lock_guard lock(lock_);
  auto it = actorValues_.find({actor, id});
  return it == actorValues_.end() ? 0.0f : it->second;
}

// The kind alone makes casts to the faction descriptor work. The form type byte stays 0.
void* FakeKsrEngine::AddFaction(std::uint32_t formId) {
  void* faction = NewObject(0x100, Kind::Faction, 0);
  Write<std::uint32_t>(faction, kFormId, formId);
  std::lock_guard lock(lock_);
  byId_[formId] = faction;
  return faction;
}

// The list's first node sits in the base data; later nodes and the entries are blocks of their own.
void FakeKsrEngine::AddFactionRank(void* npcForm, void* faction, std::int8_t rank) {
  // Shares SetRank with the planted engine function, so the same rule holds: a rank of -1 takes
  // the faction out instead of adding it.
  SetRank(static_cast<std::uint8_t*>(npcForm) + kNpcBaseData, faction, rank);
}

// Copies the linked list into a vector, changes that, and builds the list again from the embedded
// head. Entries and nodes are newly made each time, so pointers kept from an earlier walk no
// longer belong to the list, though their memory remains. With A at 1 and B at 2, setting B to -1
// leaves the head holding A and no next node.
void FakeKsrEngine::SetRank(void* baseData, void* faction, std::int8_t rank) {
  std::vector<std::pair<void*, std::int8_t>> ranks;
  auto* head = static_cast<std::uint8_t*>(baseData) + kBaseDataFactions;
  for (auto* node = head; node != nullptr; node = Read<std::uint8_t*>(node, 8)) {
    void* entry = Read<void*>(node, 0);
    if (entry != nullptr) ranks.emplace_back(Read<void*>(entry, 0), Read<std::int8_t>(entry, 8));
  }
  auto it = std::find_if(ranks.begin(), ranks.end(), [faction](const auto& r) { return r.first == faction; });
  // Rank -1 is the sign for removal and is never stored by this method. For a faction that is not
  // in the list it changes no rank.
  if (rank == -1) {
    if (it != ranks.end()) ranks.erase(it);
  } else if (it != ranks.end()) {
    it->second = rank;
  } else {
    ranks.emplace_back(faction, rank);
  }
  // The head is part of the base data and cannot be dropped, so an empty list is a head with both
  // fields null. Clearing it here covers the case where the last rank was removed and the loop
  // below does not run.
  Write<void*>(head, 0, nullptr);
  Write<void*>(head, 8, nullptr);
  std::uint8_t* node = head;
  for (std::size_t i = 0; i < ranks.size(); ++i) {
    // The first rank goes into the embedded head; only later ones need a node. Three ranks
    // therefore make two nodes and three entries.
    if (i > 0) {
      auto* next = static_cast<std::uint8_t*>(NewObject(16, Kind::Form, 0));
      Write<void*>(node, 8, next);
      node = next;
    }
    void* entry = NewObject(16, Kind::Form, 0);
    Write<void*>(entry, 0, ranks[i].first);
    Write<std::int8_t>(entry, 8, ranks[i].second);
    Write<void*>(node, 0, entry);
    Write<void*>(node, 8, nullptr);
  }
}

std::vector<std::pair<void*, std::int8_t>> FakeKsrEngine::FactionRanks(const void* npcForm) const {
  std::vector<std::pair<void*, std::int8_t>> ranks;
  const auto* head = static_cast<const std::uint8_t*>(npcForm) + kNpcBaseData + kBaseDataFactions;
  for (const auto* node = head; node != nullptr; node = Read<const std::uint8_t*>(node, 8)) {
    const void* entry = Read<const void*>(node, 0);
    // A null entry is skipped, because an empty list still has its embedded head.
    if (entry != nullptr) ranks.emplace_back(Read<void*>(entry, 0), Read<std::int8_t>(entry, 8));
  }
  return ranks;
}

void FakeKsrEngine::InstallLevelFunction() { image_.Function(kActorGetLevel, reinterpret_cast<const void*>(&ActorLevel)); }

FakeKsrEngine::FakeKsrEngine(GameImageBuilder& image) : image_(image) {
  FakeKsrEngine* expected = nullptr;
  // A second engine throws instead of taking over from the first. To have two side by side, call
  // ClearCurrent before constructing the next one and choose between them with MakeCurrent.
  if (!g_engine.compare_exchange_strong(expected, this)) throw std::logic_error("one fake older engine at a time");
}

FakeKsrEngine::~FakeKsrEngine() {
  FakeKsrEngine* self = this;
  // Clears the global only if it still points to this engine. Destroying one that has been set
  // aside must not unseat the one in use.
  g_engine.compare_exchange_strong(self, nullptr);
}

FakeKsrEngine* FakeKsrEngine::Current() { return g_engine.load(); }

// Replaces the current engine without any check. Planted functions call Engine() more than once,
// so switch only while none is running; otherwise one call could be recorded in one engine and
// carried out in another.
void FakeKsrEngine::MakeCurrent() { g_engine.store(this); }
void FakeKsrEngine::ClearCurrent() { g_engine.store(nullptr); }

// Plants the basic functions, descriptors and vtables. The slot maps are copied into the tables
// here, so slots set afterwards do not reach the image through this call.
void FakeKsrEngine::Install() {
  image_.Function(kAllocate, reinterpret_cast<const void*>(&GameAllocate));
  image_.Function(kConstructExtraList, reinterpret_cast<const void*>(&ConstructExtraList));
  image_.Function(kSetDurability, reinterpret_cast<const void*>(&SetDurability));
  image_.Function(kSetCharge, reinterpret_cast<const void*>(&SetCharge));
  image_.Function(kRemoveExtra, reinterpret_cast<const void*>(&RemoveExtra));
  image_.Function(kBaseContainer, reinterpret_cast<const void*>(&BaseContainer));
  image_.Function(kCountInContainer, reinterpret_cast<const void*>(&CountInContainer));
  image_.Function(kStackCount, reinterpret_cast<const void*>(&StackCount));
  image_.Function(kSetStackCount, reinterpret_cast<const void*>(&SetStackCountOfList));
  image_.Function(kLookupFormById, reinterpret_cast<const void*>(&LookupFormById));
  image_.Function(kDynamicCast, reinterpret_cast<const void*>(&DynamicCast));
  image_.Function(kPickClimateWeather, reinterpret_cast<const void*>(&PickClimateWeather));
  image_.Function(kSetSkyWeather, reinterpret_cast<const void*>(&SetSkyWeather));
  // The address of the image's global is kept, not its value. MakeSky and SetPlayer write through
  // these later, and a null pointer here is how they tell that Install has not run.
  sky_ = image_.Global<void*>(kSkyGlobal, nullptr);
  player_ = image_.Global<void*>(kPlayerGlobal, nullptr);
  const std::uint64_t descriptor[2] = {0x44455343, 0};  // contents unread: only the addresses matter
  for (std::uint64_t offset : {kFormDescriptor, kReferenceDescriptor, kActorDescriptor, kNameDescriptor,
                                kMagicItemDescriptor, kGlobalDescriptor, kWeatherDescriptor}) {
    image_.Table(offset, descriptor, sizeof descriptor);
  }
  auto table = [](const std::map<std::size_t, const void*>& slots) {
    return std::vector<std::pair<std::size_t, const void*>>(slots.begin(), slots.end());
  };
  // An actor's table starts as a reference's: the actor's own slots win.
  std::map<std::size_t, const void*> actor = referenceSlots_;
  for (const auto& [slot, fn] : actorSlots_) actor[slot] = fn;
  // Unlike the assignment above, emplace adds the function only when the slot is still free, so a
  // test's own actor value function wins over this default.
  actor.emplace(kActorValueSlot, reinterpret_cast<const void*>(&ActorGetActorValue));
  image_.VTable(kReferenceVTable, kVTableSlots, table(referenceSlots_));
  image_.VTable(kActorVTable, kVTableSlots, table(actor));
  std::map<std::size_t, const void*> process = processSlots_;
  // The byte offset 0x5A8 divided by 8 bytes per pointer is slot 181. A function the test has
  // already put there is kept.
  process.emplace(0x5A8 / 8, reinterpret_cast<const void*>(&NoMovementFlags));
  image_.VTable(kProcessVTable, kVTableSlots, table(process));
  image_.VTable(kSpaceVTable, kVTableSlots, {{kSpaceEditorIdSlot, reinterpret_cast<const void*>(&SpaceEditorId)}});
}

// With recording off this costs one relaxed load and no lock; the flag does not order any other
// memory. The thread id is kept so tests can check where an engine function was called from.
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

// Tries three things in order: a failure the test asked for, a block offered for reuse, and then a
// new block. Failed calls count in allocations_ too. Blocks are not entered in kinds_, so casts on
// them fail until something such as AdoptForm records them.
void* FakeKsrEngine::Allocate(std::size_t size) {
  std::lock_guard lock(lock_);
  ++allocations_;
  // Failures match the exact size. After FailAllocations(0x40, 1) the next request for 64 bytes
  // returns null, while requests for 32 bytes go on as usual.
  if (auto fail = failAllocations_.find(size); fail != failAllocations_.end() && fail->second > 0) {
    --fail->second;
    return nullptr;
  }
  // A reused block is handed out once and filled with 0xCD again, so it looks just like new memory
  // except for its address.
  if (auto again = reuse_.find(size); again != reuse_.end()) {
    void* p = again->second;
    reuse_.erase(again);
    std::memset(p, 0xCD, size);
    return p;
  }
  auto block = std::make_unique<std::uint8_t[]>(size);
  std::memset(block.get(), 0xCD, size);  // the game's allocator does not clear
  void* p = block.get();
  blocks_.push_back(std::move(block));
  // ReuseBlock looks the size up here, so only blocks made by this method can be reused.
  blockSizes_[p] = size;
  return p;
}

// Gives zeroed memory, unlike Allocate, and records it under a kind so that casts and IsA know it.
// Callers that need a plain helper block must erase it from kinds_ afterwards. A vtable of 0
// leaves the first field null; otherwise it is an offset that becomes an address in the image. The
// engine owns the block for its whole life, so pointers to it stay readable after Remove or
// DestroyForm.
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

// An id that is already in use is pointed at the new form; the old one keeps its memory and its
// kind. With an empty name no name component is made, and a cast to the name descriptor gives
// null.
void* FakeKsrEngine::AddBaseForm(std::uint32_t formId, std::uint8_t type, const std::string& name) {
  void* form = NewObject(0x400, Kind::Form, 0);  // an NPC form's documented fields reach +0x1D8
  Write<std::uint8_t>(form, kFormType, type);
  Write<std::uint32_t>(form, kFormId, formId);
  std::lock_guard lock(lock_);
  byId_[formId] = form;
  if (!name.empty()) {
    // Name component {+0x8 text, +0x10 16-bit length}; the text lives in the same block.
    auto block = std::make_unique<std::uint8_t[]>(0x20 + name.size() + 1);
    // One block holds the 0x20 byte component, the text and its terminator. For "Iron" that is 32
    // + 4 + 1 = 37 bytes, and the clearing supplies the final zero.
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
  // The grid field points at the coordinates in the same block, x at 0x44 and y at 0x48. An
  // interior cell leaves it null, so a reader has to check before following it.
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

// Serves globals as well as world spaces, since the key is just the object's address.
void FakeKsrEngine::SetEditorId(void* space, const std::string& editorId) {
  std::lock_guard lock(lock_);
  editorIds_[space] = editorId;
}

const char* FakeKsrEngine::EditorIdOf(const void* space) const {
  std::lock_guard lock(lock_);
  auto it = editorIds_.find(space);
  // The pointer leads into the stored string, so setting the same object's id again can make it
  // stale. An object without an id gives null, not an empty text.
  return it == editorIds_.end() ? nullptr : it->second.c_str();
}

void* FakeKsrEngine::AddReference(std::uint32_t refId, void* baseForm, void* cell) {
  void* ref = NewObject(0x200, Kind::Reference, kReferenceVTable);
  Write<std::uint8_t>(ref, kFormType, kTypePlacedObject);
  Write<std::uint32_t>(ref, kFormId, refId);
  Write<void*>(ref, kRefBaseForm, baseForm);
  Write<void*>(ref, kRefParentCell, cell);
  std::lock_guard lock(lock_);
  byId_[refId] = ref;
  return ref;
}

// Makes the actor and, if wanted, its process. Without a process the actor's process field stays
// null, so code under test can be run against that case too.
void* FakeKsrEngine::AddActor(std::uint32_t refId, void* baseForm, void* cell, bool withProcess) {
  // Any actor may be the player, whose documented fields reach +0xA58 (the difficulty values).
  void* actor = NewObject(0x1000, Kind::Actor, kActorVTable);
  // The base form's type decides between placed creature and placed NPC. A null base form is
  // allowed and counts as an NPC.
  const bool creature = baseForm != nullptr && Read<std::uint8_t>(baseForm, kFormType) == kTypeCreature;
  Write<std::uint8_t>(actor, kFormType, creature ? kTypePlacedCreature : kTypePlacedNpc);
  Write<std::uint32_t>(actor, kFormId, refId);
  Write<void*>(actor, kRefBaseForm, baseForm);
  Write<void*>(actor, kRefParentCell, cell);
  void* process = nullptr;
  if (withProcess) {
    process = NewObject(0x300, Kind::Form, kProcessVTable);  // documented fields reach +0x272
    Write<void*>(actor, kActorProcess, process);
  }
  std::lock_guard lock(lock_);
  // The process is a helper object, not a form, so it must not answer casts. When there is none,
  // this erases a null key, which does nothing.
  kinds_.erase(process);
  if (process != nullptr) processes_[actor] = process;
  byId_[refId] = actor;
  return actor;
}

void* FakeKsrEngine::Process(void* actor) const { return Read<void*>(actor, kActorProcess); }

void FakeKsrEngine::SetPlayer(void* actor) {
  if (player_ == nullptr) throw std::logic_error("Install the fake engine before setting a player");
  // Stored atomically because code on another thread may read the player meanwhile. Null is
  // accepted and stands for having no player.
  std::atomic_ref<void*>(*player_).store(actor);
}

void* FakeKsrEngine::Player() const { return player_ == nullptr ? nullptr : std::atomic_ref<void*>(*player_).load(); }

// After this, casts and lookups no longer find the form, but its memory remains, as a stale
// pointer in the game might. The whole map is searched because the same object can be listed under
// more than one id.
void FakeKsrEngine::Remove(void* form) {
  std::lock_guard lock(lock_);
  kinds_.erase(form);
  for (auto it = byId_.begin(); it != byId_.end();) it = it->second == form ? byId_.erase(it) : std::next(it);
}

// Adds a node with the type at 0x8, the next node at 0x10 and the data at 0x18, in front of the
// others. FindExtra returns the first match, so a newer entry hides an older one of the same type.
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

// Adds a change at the end of the reference's list, making the list on first use. Nothing is
// merged: two calls for the same form give two entries, and FindInventoryChange finds the earlier
// one.
void* FakeKsrEngine::AddInventoryChange(void* reference, void* form, std::int32_t count) {
  void* changes = FindExtra(reference, kExtraInventoryChanges);
  if (changes == nullptr) {
    // Inventory changes: the first field points to the head node {entry, next} of the change list.
    changes = NewObject(0x20, Kind::Form, 0);
    // The list starts with one node whose two fields are null. That is the empty state the code
    // below looks for.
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
  // An empty head is filled in place, and only later entries get a node of their own. The first
  // change thus adds no node and the second adds one.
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
  // Neither the list nor the entry is a form. Left in kinds_, they would pass a cast to the form
  // descriptor.
  kinds_.erase(changes);
  kinds_.erase(entry);
  return entry;
}

// Puts a new stack in front of the entry's others, so the stack added last is met first. The
// entry's own count is not changed; the caller has to keep the two in step.
void* FakeKsrEngine::AddStackToChange(void* entry, std::int16_t stackCount, float health, float charge, bool worn) {
  auto* list = static_cast<ExtraList*>(NewObject(sizeof(ExtraList), Kind::Form, 0));
  list->stackCount = stackCount;
  // A value of -1 means the stack has no such data. Health 75 with charge -1 sets hasDurability to
  // 1 and hasCharge to 0, though the -1 is still written to the charge field.
  list->hasDurability = health != -1.0f ? 1 : 0;
  list->durability = health;
  list->hasCharge = charge != -1.0f ? 1 : 0;
  list->charge = charge;
  // The worn mark is bit 0x08 of the byte at 0x13. The subtraction turns that offset into an
  // index, 19 - 12 = 7, in the reserved bytes.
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

// Gives null both when the reference has no change list and when the list has no entry for the
// form. The form is compared by address, not by id.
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

// Keeps two views of a container: a linked list in its memory that names the forms, and a map with
// the counts, from which CountIn answers. The first call for a base form makes the container.
void FakeKsrEngine::SetBaseContainerCount(void* baseForm, void* itemForm, std::int32_t count) {
  std::lock_guard lock(lock_);
  void*& container = containers_[baseForm];
  if (container == nullptr) {
    auto block = std::make_unique<std::uint8_t[]>(0x40);
    container = block.get();
    blocks_.push_back(std::move(block));
  }
  auto& counts = containerCounts_[container];
  // A form gets its list node only the first time. Later calls change just the count, so the list
  // never names a form twice.
  if (counts.find(itemForm) == counts.end()) {
    // Item {+0x8 form} and its node {item, next}, appended to the list at +0x10.
    auto item = std::make_unique<std::uint8_t[]>(0x20);
    Write<void*>(item.get(), 0x8, itemForm);
    auto node = std::make_unique<std::uint8_t[]>(0x10);
    Write<void*>(node.get(), 0x0, item.get());
    void* last = container;
    std::size_t next = 0x10;
    // The container's link is at 0x10 while a node's link is at 0x8, so the offset changes after
    // the first step. When the loop ends, the two variables together name the empty link to fill.
    while (Read<void*>(last, next) != nullptr) {
      last = Read<void*>(last, next);
      next = 0x8;
    }
    Write<void*>(last, next, node.get());
    // Moving the owning pointers does not move the memory, so the addresses already written into
    // the list stay valid.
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

// Compares addresses only and never reads the object, so an unknown pointer simply gives false.
// Whatever is in kinds_ counts as a form, including kinds such as Global or Weather.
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
    case kGlobalDescriptor:
      return it->second == Kind::Global;
    case kWeatherDescriptor:
      return it->second == Kind::Weather;
    case kFactionDescriptor:
      return it->second == Kind::Faction;
    default:
      return false;
  }
}

void* FakeKsrEngine::NameOf(void* form) const {
  std::lock_guard lock(lock_);
  auto it = names_.find(form);
  return it == names_.end() ? nullptr : it->second;
}

// The container belongs to the base form, so references placed from the same base form share one
// and see the same counts.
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

void* FakeKsrEngine::AddGlobal(std::uint32_t formId, float value) {
  void* global = NewObject(0x60, Kind::Global, 0);
  Write<std::uint32_t>(global, kFormId, formId);
  SetGlobalValue(global, value);
  std::lock_guard lock(lock_);
  byId_[formId] = global;
  return global;
}

void* FakeKsrEngine::AddWeather(std::uint32_t formId) {
  void* weather = NewObject(0x100, Kind::Weather, 0);
  Write<std::uint32_t>(weather, kFormId, formId);
  std::lock_guard lock(lock_);
  byId_[formId] = weather;
  return weather;
}

// A second call puts a new sky in the global, while the earlier one keeps its memory.
void* FakeKsrEngine::MakeSky() {
  if (sky_ == nullptr) throw std::logic_error("Install the fake engine before making the sky");
  void* sky = NewObject(0x140, Kind::Form, 0);
  std::lock_guard lock(lock_);
  kinds_.erase(sky);  // not a form
  *sky_ = sky;
  return sky;
}

void* FakeKsrEngine::MakeClimate(void* pickedWeather) {
  void* climate = NewObject(0x80, Kind::Form, 0);
  Write<void*>(climate, kClimateWeatherList, pickedWeather);
  std::lock_guard lock(lock_);
  kinds_.erase(climate);
  return climate;
}

void FakeKsrEngine::RecordWeatherSet(void* sky, void* weather, bool flag) {
  std::lock_guard lock(lock_);
  weatherSets_.push_back({sky, weather, flag});
}

std::vector<FakeKsrEngine::WeatherSet> FakeKsrEngine::WeatherSets() const {
  std::lock_guard lock(lock_);
  return weatherSets_;
}

// Adds form creation, quests and the table of globals by editor id. It must run before
// RegistryQuests, AddGameGlobal and FindGameGlobal, which use the registry or the buckets made
// here.
void FakeKsrEngine::InstallWorldForms() {
  image_.Function(kCreateFormInstance, reinterpret_cast<const void*>(&CreateFormInstance));
  image_.Function(kRegisterCreatedForm, reinterpret_cast<const void*>(&RegisterCreatedForm));
  image_.Function(kSetEngineString, reinterpret_cast<const void*>(&SetEngineString));
  image_.Function(kSetQuestRunning, reinterpret_cast<const void*>(&SetQuestRunning));
  image_.Function(kSetQuestStage, reinterpret_cast<const void*>(&SetQuestStage));
  image_.Function(kMarkQuestCompleted, reinterpret_cast<const void*>(&MarkQuestCompleted));
  image_.Function(kSetPlayerActiveQuest, reinterpret_cast<const void*>(&SetPlayerActiveQuest));
  image_.Function(kGameFree, reinterpret_cast<const void*>(&GameFree));
  image_.Function(kRegisterGlobalEditorId, reinterpret_cast<const void*>(&RegisterGlobalEditorId));
  image_.VTable(kGlobalVTable, kVTableSlots, {{54, reinterpret_cast<const void*>(&SetGlobalEditorId)}});
  // A search of the globals table goes through its vtable: slot 1 turns a name into a bucket and
  // slot 2 compares the name with a node's key.
  image_.VTable(kGlobalsTableVTable, 4,
                {{1, reinterpret_cast<const void*>(&GlobalsBucket)}, {2, reinterpret_cast<const void*>(&GlobalsMatch)}});
  formRegistry_ = NewObject(0x200, Kind::Form, 0);
  buckets_ = static_cast<void**>(NewObject(kGlobalsTableBuckets * sizeof(void*), Kind::Form, 0));
  {
    std::lock_guard lock(lock_);
    kinds_.erase(formRegistry_);
    kinds_.erase(buckets_);
  }
  image_.Global<void*>(kFormRegistryGlobal, formRegistry_);
  // The third word holds the address of the bucket array itself. Globals registered later show up
  // through the image without this table being written again.
  const std::uint64_t table[4] = {image_.Base() + kGlobalsTableVTable, 0, reinterpret_cast<std::uint64_t>(buckets_), 0};
  image_.Table(kGlobalsByEditorId, table, sizeof table);
}

void FakeKsrEngine::FailFormCreations(int n) {
  std::lock_guard lock(lock_);
  failCreations_ = n;
}

void FakeKsrEngine::FailFormCreationsOfType(std::uint8_t type, int n) {
  std::lock_guard lock(lock_);
  failTypes_[type] = n;
}

void FakeKsrEngine::FailAllocations(std::size_t size, int n) {
  std::lock_guard lock(lock_);
  failAllocations_[size] = n;
}

// Makes a form the way the game's factory would, with its own id and some fields left dirty.
// Failures come first and return null without using up an id, unlike CreateReference.
void* FakeKsrEngine::CreateForm(std::uint8_t type) {
  std::uint32_t id = 0;
  {
    std::lock_guard lock(lock_);
    // The general count is used before the one for the type. With one of each set, the first
    // potion fails on the general count, the second on the potion count, and the third is made.
    if (failCreations_ > 0) {
      --failCreations_;
      return nullptr;
    }
    if (auto fail = failTypes_.find(type); fail != failTypes_.end() && fail->second > 0) {
      --fail->second;
      return nullptr;
    }
    id = nextFormId_++;
  }
  if (type == kTypeGlobal) {
    void* global = AddGlobal(id, 0);
    // AddGlobal leaves the vtable empty, so it is set here; slot 54 is what lets a caller give the
    // new global its editor id.
    Write<std::uint64_t>(global, 0, image_.Base() + kGlobalVTable);
    return global;
  }
  // The engine leaves fields the creator is expected to set: they start dirty here.
  void* form = AddBaseForm(id, type, "(unnamed)");
  const bool item = type == kTypeEnchantment || type == kTypePotion || PartOffset(type, kEnchantableDescriptor) != 0;
  // Only after InstallCreatedItems do items get this vtable, whose slot 0 leads to
  // DestroyCreatedForm. Other forms keep a null first field and cannot be destroyed that way.
  if (createdItems_ && item) Write<std::uint64_t>(form, 0, image_.Base() + kCreatedFormVTable);
  if (type == kTypeEnchantment) {  // the game's constructor: a weapon enchantment, charge and cost to compute
    Write<std::int32_t>(form, 0x90, 2);
    Write<std::int32_t>(form, 0x94, -1);
    Write<std::int32_t>(form, 0x98, -1);
  }
  Write<std::uint8_t>(form, 0x0C, 0xFF);
  Write<std::uint64_t>(form, 0x38, 0xCDCDCDCDCDCDCDCDull);
  if (type != kTypePotion) Write<std::uint64_t>(form, 0xB0, 0xCDCDCDCDCDCDCDCDull);  // a potion's model string starts empty
  return form;
}

// Each form is noted as registered, but only quests also join the linked list in the registry's
// memory. Nothing filters repeats: a quest registered twice is listed twice.
void FakeKsrEngine::Register(void* registry, void* form) {
  {
    std::lock_guard lock(lock_);
    registered_.push_back(form);
  }
  if (Read<std::uint8_t>(form, kFormType) != kTypeQuest) return;
  void* node = static_cast<std::uint8_t*>(registry) + kRegistryQuests;
  // The first node is embedded in the registry, so the first quest goes into it and only later
  // ones need a block.
  if (Read<void*>(node, 0) == nullptr && Read<void*>(node, 8) == nullptr) {
    Write<void*>(node, 0, form);
    return;
  }
  while (Read<void*>(node, 8) != nullptr) node = Read<void*>(node, 8);
  void* next = NewObject(0x10, Kind::Form, 0);
  Write<void*>(next, 0, form);
  Write<void*>(node, 8, next);
  std::lock_guard lock(lock_);
  kinds_.erase(next);
}

// Reads the list in the registry's memory rather than the notes in registered_, so it shows what
// code walking the registry would find.
std::vector<void*> FakeKsrEngine::RegistryQuests() const {
  std::vector<void*> out;
  for (const void* node = static_cast<const std::uint8_t*>(formRegistry_) + kRegistryQuests; node != nullptr;
       node = Read<void*>(node, 8)) {
    if (void* quest = Read<void*>(node, 0)) out.push_back(quest);
  }
  return out;
}

const char* FakeKsrEngine::KeepString(const char* text) {
  std::lock_guard lock(lock_);
  // Each string has an allocation of its own. Strings stored directly in the vector would move
  // when it grows, and short texts, which live inside the string object, would leave dangling
  // pointers in engine fields.
  strings_.push_back(std::make_unique<std::string>(text));
  return strings_.back()->c_str();
}

// Negative numbers and false leave their part of the record alone, so one method serves three
// engine calls. Stages are appended, so setting stage 10 twice shows up as two entries.
void FakeKsrEngine::NoteQuest(void* quest, int running, int stage, bool completed) {
  std::lock_guard lock(lock_);
  QuestRecord& record = quests_[quest];
  if (running >= 0) record.running = running;
  if (stage >= 0) record.stagesSet.push_back(static_cast<std::uint8_t>(stage));
  if (completed) record.completed = true;
}

FakeKsrEngine::QuestRecord FakeKsrEngine::QuestState(void* quest) const {
  std::lock_guard lock(lock_);
  auto it = quests_.find(quest);
  return it == quests_.end() ? QuestRecord{} : it->second;
}

// Offers the block to the next Allocate of the same size, so a test can show a new object at an
// old address. One block is held per size and a later offer replaces it. Nothing may still use the
// block, since Allocate overwrites it.
void FakeKsrEngine::ReuseBlock(void* block) {
  std::lock_guard lock(lock_);
  const auto size = blockSizes_.find(block);
  if (size == blockSizes_.end()) std::abort();  // not a block of this engine's
  reuse_[size->second] = block;
}

void FakeKsrEngine::NoteFree(void* block, std::size_t size) {
  std::lock_guard lock(lock_);
  frees_.emplace_back(block, size);
}

std::vector<std::pair<void*, std::size_t>> FakeKsrEngine::Frees() const {
  std::lock_guard lock(lock_);
  return frees_;
}

// This is the 32-bit FNV-1a hash: each byte is mixed in before the multiplication. The cast to an
// unsigned byte keeps the result the same whether or not char is signed. Upper and lower case hash
// differently, in keeping with the exact comparison in GlobalsMatch.
std::uint32_t FakeKsrEngine::BucketOf(const char* name) const {
  std::uint32_t h = 2166136261u;
  for (const char* p = name; *p != 0; ++p) h = (h ^ static_cast<std::uint8_t>(*p)) * 16777619u;
  return h % kGlobalsTableBuckets;
}

void FakeKsrEngine::RegisterEditorId(const char* name, void* global) {
  // A node {next, key, value}, placed first in its bucket.
  auto** node = static_cast<void**>(NewObject(3 * sizeof(void*), Kind::Form, 0));
  const std::uint32_t bucket = BucketOf(name);
  // The new node links to the old first node before it takes its place, or the rest of the bucket
  // would be lost. A name registered again is therefore found with its newer global.
  node[0] = buckets_[bucket];
  node[1] = const_cast<char*>(KeepString(name));
  node[2] = global;
  buckets_[bucket] = node;
  std::lock_guard lock(lock_);
  kinds_.erase(node);
}

// Makes a global that can be found in both ways, by form id through FindForm and by editor id
// through the table.
void* FakeKsrEngine::AddGameGlobal(const std::string& editorId, std::uint32_t formId, float value) {
  void* global = AddGlobal(formId, value);
  Write<std::uint64_t>(global, 0, image_.Base() + kGlobalVTable);
  SetEditorId(global, editorId);
  RegisterEditorId(editorId.c_str(), global);
  return global;
}

// Walks the buckets as the game's table is walked, so it also finds globals that code under test
// registered. An unknown name gives null.
void* FakeKsrEngine::FindGameGlobal(const std::string& editorId) const {
  for (void* node = buckets_[BucketOf(editorId.c_str())]; node != nullptr; node = static_cast<void**>(node)[0]) {
    if (editorId == static_cast<const char*>(static_cast<void**>(node)[1])) return static_cast<void**>(node)[2];
  }
  return nullptr;
}

void FakeKsrEngine::InstallMenus() {
  image_.Function(kGetMenuByType, reinterpret_cast<const void*>(&GetMenuByType));
  image_.Function(kMenuTargetHolder, reinterpret_cast<const void*>(&MenuTargetHolder));
  image_.Function(kCloseCurrentMenu, reinterpret_cast<const void*>(&CloseCurrentMenu));
  // One object stands for whichever menu is open. OpenMenu writes into it, so this has to run
  // first.
  menuHolder_ = NewObject(0x100, Kind::Form, 0);
  std::lock_guard lock(lock_);
  kinds_.erase(menuHolder_);
}

void FakeKsrEngine::OpenMenu(std::uint32_t menuId, void* target) {
  // The target is in place before the id is set, so a FindMenu that sees the new id returns a
  // holder with the right target.
  Write<void*>(menuHolder_, 0x88, target);
  std::lock_guard lock(lock_);
  openMenu_ = menuId;
}

std::uint32_t FakeKsrEngine::OpenMenuId() const {
  std::lock_guard lock(lock_);
  return openMenu_;
}

int FakeKsrEngine::MenuCloses() const {
  std::lock_guard lock(lock_);
  return menuCloses_;
}

void* FakeKsrEngine::FindMenu(std::uint32_t menuId) const {
  std::lock_guard lock(lock_);
  // Id 0 means that no menu is open. Without the first test, asking for menu 0 would return the
  // holder while nothing is open.
  return menuId != 0 && menuId == openMenu_ ? menuHolder_ : nullptr;
}

// Only counts the request. The menu stays open for FindMenu until the test calls OpenMenu with 0
// or another id.
void FakeKsrEngine::CloseMenu() {
  std::lock_guard lock(lock_);
  ++menuCloses_;
}

void FakeKsrEngine::InstallHud() {
  image_.Function(kBuildHudMessage, reinterpret_cast<const void*>(&BuildHudMessage));
  image_.Function(kQueueHudMessage, reinterpret_cast<const void*>(&QueueHudMessage));
  image_.Function(kDestroyHudMessageElement, reinterpret_cast<const void*>(&DestroyHudMessageElement));
}

// Gives the record three pointers into one block of three 56-byte elements: its start, 112 bytes
// on and 168 bytes on. Code that destroys the elements from the first pointer up to the second
// makes two calls, which DestroyedHudElements can confirm.
void FakeKsrEngine::BuildHud(void* record, const char* text) {
  auto* storage = static_cast<std::uint8_t*>(NewObject(3 * 56, Kind::Form, 0));
  Write<std::uint8_t*>(record, 8, storage);
  Write<std::uint8_t*>(record, 16, storage + 2 * 56);
  Write<std::uint8_t*>(record, 24, storage + 3 * 56);
  std::lock_guard lock(lock_);
  kinds_.erase(storage);
  // The text is filed under the storage address, not the record's. The record can be moved before
  // it is queued, as long as its pointer at offset 8 stays the same.
  hudTexts_[storage] = text;
}

void FakeKsrEngine::QueueHud(void* record, bool placement, float seconds) {
  const void* storage = Read<void*>(record, 8);
  std::lock_guard lock(lock_);
  hudMessages_.push_back({hudTexts_[storage], placement, seconds});
}

void FakeKsrEngine::DestroyHudElement() {
  std::lock_guard lock(lock_);
  ++destroyedHudElements_;
}

std::vector<FakeKsrEngine::HudMessage> FakeKsrEngine::HudMessages() const {
  std::lock_guard lock(lock_);
  return hudMessages_;
}

int FakeKsrEngine::DestroyedHudElements() const {
  std::lock_guard lock(lock_);
  return destroyedHudElements_;
}

}  // namespace hly::test

namespace hly::test {

void FakeKsrEngine::OnLookup(std::function<void(std::uint32_t)> fn) {
  std::lock_guard lock(lock_);
  onLookup_ = std::move(fn);
}

void FakeKsrEngine::NoteLookup(std::uint32_t id) {
  std::function<void(std::uint32_t)> fn;
  {
    std::lock_guard lock(lock_);
    // The callback is copied under the lock and called after its release, so it may use engine
    // methods that lock, and another thread may replace it meanwhile.
    fn = onLookup_;
  }
  if (fn) fn(id);
}

void FakeKsrEngine::InstallDialogue() {
  image_.Function(kTopicFormConstruct, reinterpret_cast<const void*>(&TopicFormConstruct));
  image_.Function(kTopicInfoFormConstruct, reinterpret_cast<const void*>(&TopicInfoFormConstruct));
  image_.Function(kTopicAddInfo, reinterpret_cast<const void*>(&TopicAddInfo));
  image_.Function(kPlayerAddTopic, reinterpret_cast<const void*>(&PlayerAddTopic));
  image_.Function(kResponseConstruct, reinterpret_cast<const void*>(&ResponseConstruct));
}

// Turns memory the caller already holds into a known form by giving it an id and a kind. Only the
// id is written, so everything else keeps its earlier contents. Null comes back as null and uses
// up no id.
void* FakeKsrEngine::AdoptForm(void* memory) {
  if (memory == nullptr) return nullptr;
  std::lock_guard lock(lock_);
  const std::uint32_t id = nextFormId_++;
  Write<std::uint32_t>(memory, kFormId, id);
  kinds_[memory] = Kind::Form;
  byId_[id] = memory;
  return memory;
}

// The topic's memory gets one entry, made when the first info arrives and left alone after that.
// The pairs of info and quest id are kept beside it, in call order, for TopicInfos.
bool FakeKsrEngine::AddInfoToTopic(void* topic, std::uint32_t questFormId, void* info) {
  void* head = static_cast<std::uint8_t*>(topic) + kTopicQuestEntries;
  if (Read<void*>(head, 0) == nullptr) {
    // The game's entry names the quest by the form it finds later; the fake leaves it to the caller.
    void* entry = NewObject(0x40, Kind::Form, 0);
    Write<void*>(head, 0, entry);
    std::lock_guard lock(lock_);
    kinds_.erase(entry);
  }
  std::lock_guard lock(lock_);
  topicInfos_[topic].emplace_back(info, questFormId);
  return true;
}

std::vector<std::pair<void*, std::uint32_t>> FakeKsrEngine::TopicInfos(const void* topic) const {
  std::lock_guard lock(lock_);
  auto it = topicInfos_.find(topic);
  return it == topicInfos_.end() ? std::vector<std::pair<void*, std::uint32_t>>{} : it->second;
}

// Adds to the end of the player's topic list, whose first node is embedded in the player. A topic
// added twice is listed twice, so tests can notice a repeated call.
void FakeKsrEngine::AddKnownTopic(void* player, void* topic) {
  void* node = static_cast<std::uint8_t*>(player) + kPlayerKnownTopics;
  if (Read<void*>(node, 0) == nullptr && Read<void*>(node, 8) == nullptr) {
    Write<void*>(node, 0, topic);
    return;
  }
  while (Read<void*>(node, 8) != nullptr) node = Read<void*>(node, 8);
  void* next = NewObject(0x10, Kind::Form, 0);
  {
    std::lock_guard lock(lock_);
    kinds_.erase(next);
  }
  // The node is filled before it is linked, so a walk of the list never meets a node without its
  // topic.
  Write<void*>(next, 0, topic);
  Write<void*>(node, 8, next);
}

std::vector<void*> FakeKsrEngine::KnownTopics(const void* player) {
  std::vector<void*> out;
  for (const void* node = static_cast<const std::uint8_t*>(player) + kPlayerKnownTopics; node != nullptr;
       node = Read<void*>(node, 8)) {
    if (void* topic = Read<void*>(node, 0)) out.push_back(topic);
  }
  return out;
}

void FakeKsrEngine::NoteResponse(void* response) {
  std::lock_guard lock(lock_);
  responses_.push_back(response);
}

std::vector<void*> FakeKsrEngine::Responses() const {
  std::lock_guard lock(lock_);
  return responses_;
}

// Steps back from the list address to where its owner would start. If a known reference or actor
// is there, the list is its embedded one and a record kept beside it is used; otherwise the
// address is itself a list block. The computed owner is only looked up, never read, so a list of
// its own is handled without touching the memory before it.
FakeKsrEngine::ExtraList* FakeKsrEngine::ListAt(void* list) {
  const void* owner = static_cast<std::uint8_t*>(list) - kRefOwnExtraList;
  {
    std::lock_guard lock(lock_);
    auto kind = kinds_.find(owner);
    if (kind == kinds_.end() || (kind->second != Kind::Reference && kind->second != Kind::Actor)) {
      return static_cast<ExtraList*>(list);
    }
  }
  return &OwnList(const_cast<void*>(owner));
}

// Makes the record on first use with a count of 1, the same start that ConstructExtraList gives.
// Reading a count is enough to create it.
FakeKsrEngine::ExtraList& FakeKsrEngine::OwnList(void* reference) {
  std::lock_guard lock(lock_);
  auto it = ownLists_.find(reference);
  if (it == ownLists_.end()) {
    ExtraList fresh{};
    fresh.stackCount = 1;
    it = ownLists_.emplace(reference, fresh).first;
  }
  return it->second;
}

}  // namespace hly::test

namespace hly::test {

// Adds effects, item parts and the destruction of created forms. It also switches CreateForm over
// to giving items a vtable; forms made before this call do not get one.
void FakeKsrEngine::InstallCreatedItems() {
  image_.Function(kLookupEffectSetting, reinterpret_cast<const void*>(&LookupEffectSetting));
  image_.Function(kInitEffectItem, reinterpret_cast<const void*>(&InitEffectItem));
  image_.Function(kAppendEffectItem, reinterpret_cast<const void*>(&AppendEffectItem));
  image_.Function(kPotionPostCreate, reinterpret_cast<const void*>(&PotionPostCreate));
  image_.Function(kEnchantableUpdate, reinterpret_cast<const void*>(&EnchantableUpdate));
  image_.VTable(kCreatedFormVTable, 4, {{0, reinterpret_cast<const void*>(&DestroyCreatedForm)}});
  const std::uint64_t descriptor[2] = {0x44455343, 0};
  for (std::uint64_t offset : {kEnchantableDescriptor, kValueDescriptor, kWeightDescriptor, kScriptDescriptor,
                                kHealthDescriptor, kAttackDamageDescriptor, kWeaponDescriptor, kArmorDescriptor,
                                kModelDescriptor, kIconDescriptor, kBipedDescriptor, kEnchantmentDescriptor}) {
    image_.Table(offset, descriptor, sizeof descriptor);
  }
  const std::uint64_t vtable[7] = {};  // effect items only carry its address
  image_.Table(kEffectItemVTable, vtable, sizeof vtable);
  createdItems_ = true;
}

void* FakeKsrEngine::AddEffectSetting(std::uint32_t code) {
  void* setting = NewObject(0x80, Kind::Form, 0);
  Write<std::uint32_t>(setting, kEffectSettingCode, code);
  std::lock_guard lock(lock_);
  // Settings are found by their code and are not entered under a form id, so LookupFormById does
  // not return them.
  effectSettings_[code] = setting;
  return setting;
}

// Weapons carry their weapon data in the form itself, armour its rating: the other parts lie behind.
std::size_t FakeKsrEngine::PartOffset(std::uint8_t type, std::uint64_t descriptor) {
  // Says where a part lies in a form of this type, with 0 for "no such part". Parts sit between
  // 0x200 and 0x400, inside the block AddBaseForm makes. The value 0x400, just past its end, can
  // never be a real offset and so marks the form itself. Health is at 0x250 for armour (20), but
  // clothing (22) has none and gives 0.
  constexpr std::uint8_t kArmor = 20, kBook = 21, kClothing = 22, kWeapon = 33;
  const bool enchantable = type == kArmor || type == kBook || type == kClothing || type == kWeapon;
  if (!enchantable) return 0;
  switch (descriptor) {
    case kEnchantableDescriptor: return 0x200;
    case kValueDescriptor: return 0x220;
    case kWeightDescriptor: return 0x230;
    case kScriptDescriptor: return 0x240;
    case kHealthDescriptor: return type == kClothing || type == kBook ? 0 : 0x250;
    case kAttackDamageDescriptor: return type == kWeapon ? 0x260 : 0;
    case kWeaponDescriptor: return type == kWeapon ? 0x400 : 0;  // 0x400: the form itself
    case kArmorDescriptor: return type == kArmor ? 0x400 : 0;
    case kModelDescriptor: return type == kWeapon || type == kBook ? 0x280 : 0;
    case kIconDescriptor: return type == kWeapon || type == kBook ? 0x2A0 : 0;
    case kBipedDescriptor: return type == kArmor || type == kClothing ? 0x2C0 : 0;
    default: return 0;
  }
}

void* FakeKsrEngine::PartOf(void* object, std::uint64_t descriptor, std::size_t offset) const {
  const auto type = Read<std::uint8_t>(object, kFormType);
  {
    std::lock_guard lock(lock_);
    // Tested before the whole-form case, so a test can also take away a part that is the form
    // itself, such as the weapon data of type 33.
    if (droppedParts_.count({type, descriptor}) != 0) return nullptr;
  }
  if (offset == 0 || offset == 0x400) return object;
  return static_cast<std::uint8_t*>(object) + offset;
}

void FakeKsrEngine::DropPart(std::uint8_t type, std::uint64_t descriptor) {
  std::lock_guard lock(lock_);
  droppedParts_.insert({type, descriptor});
}

void FakeKsrEngine::RefuseText(const std::string& text) {
  std::lock_guard lock(lock_);
  // The text must match exactly, and it is refused for each later call, not just the next one.
  refusedTexts_.insert(text);
}

bool FakeKsrEngine::TextRefused(const char* text) const {
  std::lock_guard lock(lock_);
  return text != nullptr && refusedTexts_.count(text) != 0;
}

void* FakeKsrEngine::FindEffectSetting(std::uint32_t code) const {
  std::lock_guard lock(lock_);
  auto it = effectSettings_.find(code);
  return it == effectSettings_.end() ? nullptr : it->second;
}

// The list's first node {item, next} is embedded 8 bytes into it.
void FakeKsrEngine::AppendEffect(void* list, void* item) {
  void* node = static_cast<std::uint8_t*>(list) + 8;
  // As in the other lists, the embedded node takes the first item and later ones are chained at
  // the end, so effects keep the order in which they were added.
  if (Read<void*>(node, 0) == nullptr && Read<void*>(node, 8) == nullptr) {
    Write<void*>(node, 0, item);
    return;
  }
  while (Read<void*>(node, 8) != nullptr) node = Read<void*>(node, 8);
  void* next = NewObject(0x10, Kind::Form, 0);
  {
    std::lock_guard lock(lock_);
    kinds_.erase(next);
  }
  Write<void*>(next, 0, item);
  Write<void*>(node, 8, next);
}

// Notes the form's byte at 0x0D as it stood at this moment and whether the form had been
// registered, then forgets the form. Its memory is kept, so a test may still look at it.
void FakeKsrEngine::DestroyForm(void* form) {
  const auto flags = Read<std::uint8_t>(form, 0x0D);
  std::lock_guard lock(lock_);
  const bool registered = std::find(registered_.begin(), registered_.end(), form) != registered_.end();
  destroyed_.push_back({form, flags, registered});
  kinds_.erase(form);
  for (auto it = byId_.begin(); it != byId_.end();) it = it->second == form ? byId_.erase(it) : std::next(it);
}

void FakeKsrEngine::NotePotionPostCreate(void* form) {
  std::lock_guard lock(lock_);
  potionsPostCreated_.push_back(form);
}

void FakeKsrEngine::NoteEnchantableUpdate(void* part) {
  std::lock_guard lock(lock_);
  enchantablesUpdated_.push_back(part);
}

// Forms stay in this list after DestroyForm, so compare it with DestroyedForms to see which are
// still alive.
std::vector<void*> FakeKsrEngine::RegisteredForms() const {
  std::lock_guard lock(lock_);
  return registered_;
}

std::vector<FakeKsrEngine::Destroyed> FakeKsrEngine::DestroyedForms() const {
  std::lock_guard lock(lock_);
  return destroyed_;
}

std::vector<void*> FakeKsrEngine::PotionsPostCreated() const {
  std::lock_guard lock(lock_);
  return potionsPostCreated_;
}

std::vector<void*> FakeKsrEngine::EnchantablesUpdated() const {
  std::lock_guard lock(lock_);
  return enchantablesUpdated_;
}

}  // namespace hly::test
