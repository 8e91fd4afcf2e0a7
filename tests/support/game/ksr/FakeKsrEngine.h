// The older engine's world as raw object blocks with fields at the documented offsets: forms,
// references, actors with their AI process and virtual tables, cells, extra data lists and inventory
// changes, and the engine functions that read them (allocator, form lookup, dynamic cast, base
// container, extra data). Layouts are this file's own transcription; it includes no client header.
// One engine at a time: its functions find it through a process-wide pointer.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/support/game/GameImageBuilder.h"

namespace hly::test {

class FakeKsrEngine {
 public:
  // Object fields.
  static constexpr std::size_t kFormType = 0x08;        // 8-bit
  static constexpr std::size_t kFormId = 0x10;          // 32-bit; a reference's id
  static constexpr std::size_t kRefBaseForm = 0x50;     // pointer
  static constexpr std::size_t kRefParentCell = 0x80;   // pointer
  static constexpr std::size_t kRefExtraList = 0x90;    // first extra data node
  static constexpr std::size_t kActorProcess = 0x138;   // AI process pointer
  // Extra data node {type +0x8, next +0x10, data +0x18}; inventory changes are type 0x1A.
  static constexpr std::uint8_t kExtraInventoryChanges = 0x1A;
  static constexpr std::uint8_t kExtraDurability = 0x2B;
  static constexpr std::uint8_t kExtraCharge = 0x2E;
  // Form types.
  static constexpr std::uint8_t kTypeContainer = 23;
  static constexpr std::uint8_t kTypeNpc = 35;
  static constexpr std::uint8_t kTypeCreature = 36;
  static constexpr std::uint8_t kTypeCell = 57;  // the fake's own number
  // Placed references: an object's, an NPC's and a creature's.
  static constexpr std::uint8_t kTypePlacedObject = 49;
  static constexpr std::uint8_t kTypePlacedNpc = 50;
  static constexpr std::uint8_t kTypePlacedCreature = 51;
  static constexpr std::uint32_t kPuppetBaseFormId = 0x0002AF42;

  // Image offsets of the engine's functions and globals.
  static constexpr std::uint64_t kPlayerGlobal = 0x941F708;
  static constexpr std::uint64_t kAllocate = 0x4702CB0;
  static constexpr std::uint64_t kConstructExtraList = 0x6614FC0;
  static constexpr std::uint64_t kSetDurability = 0x66209A0;
  static constexpr std::uint64_t kSetCharge = 0x6620360;
  static constexpr std::uint64_t kRemoveExtra = 0x661D130;
  static constexpr std::uint64_t kBaseContainer = 0x6580A20;
  static constexpr std::uint64_t kCountInContainer = 0x67DE3A0;
  static constexpr std::uint64_t kStackCount = 0x6617270;
  static constexpr std::uint64_t kLookupFormById = 0x66114B0;
  static constexpr std::uint64_t kDynamicCast = 0x6BFC4D6;
  static constexpr std::uint64_t kFormDescriptor = 0x8FE4BC8;
  static constexpr std::uint64_t kReferenceDescriptor = 0x8FE4AF0;
  static constexpr std::uint64_t kActorDescriptor = 0x8FE4B18;
  static constexpr std::uint64_t kNameDescriptor = 0x8FE4D40;
  static constexpr std::uint64_t kMagicItemDescriptor = 0x8FE5530;
  static constexpr std::uint64_t kGlobalDescriptor = 0x8FE5A00;
  static constexpr std::uint64_t kWeatherDescriptor = 0x8FE57C0;
  // The sky {+0x18 climate, +0x20 current weather, +0x138 float transition ratio}; a climate's
  // weather list at +0x60, whose first word the fake's picker answers.
  static constexpr std::uint64_t kSkyGlobal = 0x948D038;
  static constexpr std::uint64_t kPickClimateWeather = 0x69BA2E0;
  static constexpr std::uint64_t kSetSkyWeather = 0x68D12E0;
  static constexpr std::size_t kSkyClimate = 0x18;
  static constexpr std::size_t kSkyWeather = 0x20;
  static constexpr std::size_t kSkyTransition = 0x138;
  static constexpr std::size_t kClimateWeatherList = 0x60;
  // A global variable's float value.
  static constexpr std::size_t kGlobalValue = 0x44;
  // Forms the client creates, the form registry {+0x108 quest list}, engine strings, quests and the
  // table of globals by editor id {+0x0 virtual table: 1 bucket index, 2 match; +0x10 buckets}.
  static constexpr std::uint64_t kCreateFormInstance = 0x66270E0;
  static constexpr std::uint64_t kFormRegistryGlobal = 0x9480018;
  static constexpr std::uint64_t kRegisterCreatedForm = 0x6622DD0;
  static constexpr std::uint64_t kSetEngineString = 0x6562E40;
  static constexpr std::uint64_t kSetQuestRunning = 0x66EC130;
  static constexpr std::uint64_t kSetQuestStage = 0x66EC2D0;
  static constexpr std::uint64_t kMarkQuestCompleted = 0x66EBF80;
  static constexpr std::uint64_t kSetPlayerActiveQuest = 0x6605FD0;
  static constexpr std::uint64_t kGameFree = 0xE26500;
  static constexpr std::uint64_t kGlobalsByEditorId = 0x8FAB580;
  static constexpr std::uint64_t kRegisterGlobalEditorId = 0x662DD20;
  static constexpr std::uint64_t kGlobalVTable = 0x9304000;
  static constexpr std::uint64_t kGlobalsTableVTable = 0x9305000;
  static constexpr std::size_t kGlobalsTableBuckets = 16;
  static constexpr std::size_t kRegistryQuests = 0x108;
  static constexpr std::size_t kPlayerActiveQuest = 0x8B0;
  static constexpr std::uint8_t kTypeQuest = 0x3B;
  static constexpr std::uint8_t kTypeGlobal = 4;
  // Where the fake puts the objects' virtual tables (the game's own addresses are not documented).
  static constexpr std::uint64_t kReferenceVTable = 0x9300000;
  static constexpr std::uint64_t kActorVTable = 0x9301000;
  static constexpr std::uint64_t kProcessVTable = 0x9302000;
  // Cells and world spaces: their editor id at table offset 0x1A8.
  static constexpr std::uint64_t kSpaceVTable = 0x9303000;
  static constexpr std::size_t kSpaceEditorIdSlot = 0x1A8 / 8;
  // Cell fields: +0xA0 pointer to the grid {x, y} (exteriors only), +0xC8 world space.
  static constexpr std::size_t kCellGrid = 0xA0;
  static constexpr std::size_t kCellWorldSpace = 0xC8;
  static constexpr std::size_t kVTableSlots = 256;

  // The fake extra data list the engine's list functions work on (32 bytes, the game's size).
  struct ExtraList {
    std::int16_t stackCount;
    std::uint8_t hasDurability;
    std::uint8_t hasCharge;
    float durability;
    float charge;
    std::uint8_t reserved[20];
  };
  static_assert(sizeof(ExtraList) == 32);

  explicit FakeKsrEngine(GameImageBuilder& image);
  ~FakeKsrEngine();
  FakeKsrEngine(const FakeKsrEngine&) = delete;
  FakeKsrEngine& operator=(const FakeKsrEngine&) = delete;

  // Virtual slots beyond the defaults, before Install.
  void SetReferenceVirtual(std::size_t slot, const void* fn) { referenceSlots_[slot] = fn; }
  void SetActorVirtual(std::size_t slot, const void* fn) { actorSlots_[slot] = fn; }
  void SetProcessVirtual(std::size_t slot, const void* fn) { processSlots_[slot] = fn; }
  // Places the functions, globals, descriptors and tables; call before the image is sealed. An AI
  // process's movement-state flags (slot 0x5A8) read 0 unless set.
  void Install();
  // For a whole plug-in root over the fake: the actor level the scaling sampler asks each frame
  // (the 16 bits at kActorLevel). Tests that hook the level function place their own instead.
  void InstallLevelFunction();
  static constexpr std::size_t kActorLevel = 0x7F0;  // the fake's own place for an actor's level
  static constexpr std::uint64_t kActorGetLevel = 0x65B1630;

  // World building (any time).
  void* AddBaseForm(std::uint32_t formId, std::uint8_t type, const std::string& name = {});
  void* AddCell(std::uint32_t formId, bool interior, std::int32_t gridX = 0, std::int32_t gridY = 0);
  void* AddReference(std::uint32_t refId, void* baseForm, void* cell = nullptr);
  // A world space, and a cell's place in one; editor ids of cells and world spaces (none: null).
  void* AddWorldSpace(std::uint32_t formId, const std::string& editorId);
  static void SetCellWorldSpace(void* cell, void* worldSpace);
  void SetEditorId(void* space, const std::string& editorId);
  const char* EditorIdOf(const void* space) const;
  // An actor is a reference whose base form is an NPC or creature; it gets an AI process unless told.
  void* AddActor(std::uint32_t refId, void* baseForm, void* cell = nullptr, bool withProcess = true);
  // A castable form (spell): casts to the magic item type and back to a form.
  void* AddMagicItem(std::uint32_t formId);
  void* Process(void* actor) const;
  void SetPlayer(void* actor);
  void* Player() const;
  void Remove(void* form);  // lookups and casts no longer find it

  // Global variables (value at +0x44) and weather forms; the sky (null until made) and its climate.
  void* AddGlobal(std::uint32_t formId, float value);
  static float GlobalValue(const void* global) { return Read<float>(global, kGlobalValue); }
  static void SetGlobalValue(void* global, float value) { Write<float>(global, kGlobalValue, value); }
  void* AddWeather(std::uint32_t formId);
  void* MakeSky();
  void* MakeClimate(void* pickedWeather);
  // Every call of the sky's weather setter: (sky, weather, flag).
  struct WeatherSet {
    void* sky;
    void* weather;
    bool flag;
  };
  std::vector<WeatherSet> WeatherSets() const;
  void RecordWeatherSet(void* sky, void* weather, bool flag);

  // Form creation, the registry, quests and globals by editor id; call before the image is sealed.
  void InstallWorldForms();
  // The next n form creations answer null; allocations of `size` bytes fail the next n times.
  void FailFormCreations(int n);
  void FailFormCreationsOfType(std::uint8_t type, int n);
  void FailAllocations(std::size_t size, int n);
  // The next allocation of the size `block` was allocated with hands it out again, as the game's
  // heap reuses a freed block.
  void ReuseBlock(void* block);
  // A global the game itself defines under an editor id.
  void* AddGameGlobal(const std::string& editorId, std::uint32_t formId, float value);
  void* FindGameGlobal(const std::string& editorId) const;
  std::vector<void*> RegistryQuests() const;  // the registry's quest list, in order
  void* FormRegistry() const { return formRegistry_; }
  // What the engine was told about a quest.
  struct QuestRecord {
    int running = -1;  // last value of the running switch
    std::vector<std::uint8_t> stagesSet;
    bool completed = false;
  };
  QuestRecord QuestState(void* quest) const;
  std::vector<std::pair<void*, std::size_t>> Frees() const;
  // Engine-function bodies.
  void* CreateForm(std::uint8_t type);
  void Register(void* registry, void* form);
  const char* KeepString(const char* text);
  void NoteQuest(void* quest, int running, int stage, bool completed);
  void NoteFree(void* block, std::size_t size);
  void RegisterEditorId(const char* name, void* global);
  std::uint32_t BucketOf(const char* name) const;

  // Created potions and enchanted items: effect settings and items, the item parts the engine's cast
  // reaches, the post-creation calls and the destructor of created forms; before the image is sealed.
  static constexpr std::uint64_t kLookupEffectSetting = 0x6887720;
  static constexpr std::uint64_t kInitEffectItem = 0x6880640;
  static constexpr std::uint64_t kAppendEffectItem = 0x664C220;
  static constexpr std::uint64_t kEffectItemVTable = 0x8658110;
  static constexpr std::uint64_t kPotionPostCreate = 0x66B01F0;
  static constexpr std::uint64_t kEnchantableUpdate = 0x66F96D0;
  static constexpr std::uint64_t kCreatedFormVTable = 0x9306000;  // the fake's own; slot 0 destroys
  static constexpr std::uint64_t kEnchantableDescriptor = 0x8FE50C8;
  static constexpr std::uint64_t kValueDescriptor = 0x8FE5938;
  static constexpr std::uint64_t kWeightDescriptor = 0x8FE5960;
  static constexpr std::uint64_t kScriptDescriptor = 0x8FE50A0;
  static constexpr std::uint64_t kHealthDescriptor = 0x8FE52F0;
  static constexpr std::uint64_t kAttackDamageDescriptor = 0x8FE5988;
  static constexpr std::uint64_t kWeaponDescriptor = 0x8FE5470;
  static constexpr std::uint64_t kArmorDescriptor = 0x8FE5498;
  static constexpr std::uint64_t kModelDescriptor = 0x8FE52A8;
  static constexpr std::uint64_t kIconDescriptor = 0x8FE6118;
  static constexpr std::uint64_t kBipedDescriptor = 0x8FE5340;
  static constexpr std::uint64_t kEnchantmentDescriptor = 0x8FE55E8;
  // An effect item's code (+0x08) and setting (+0x28) come from its setting at init.
  static constexpr std::size_t kEffectSettingCode = 0x58;  // the fake's own place
  static constexpr std::uint8_t kTypeEnchantment = 15;
  static constexpr std::uint8_t kTypePotion = 40;
  void InstallCreatedItems();
  void* AddEffectSetting(std::uint32_t code);
  // Where the fake puts a part inside an item of a form type (0: the type has no such part).
  static std::size_t PartOffset(std::uint8_t type, std::uint64_t descriptor);
  // Items of the type lose the part (a game item that cannot carry an enchantment, say).
  void DropPart(std::uint8_t type, std::uint64_t descriptor);
  // The engine refuses to set these texts.
  void RefuseText(const std::string& text);
  bool TextRefused(const char* text) const;
  struct Destroyed {
    void* form;
    std::uint8_t flags;  // the flag byte at the call
    bool registered;     // the registry still held it
  };
  std::vector<void*> RegisteredForms() const;
  std::vector<Destroyed> DestroyedForms() const;
  std::vector<void*> PotionsPostCreated() const;
  std::vector<void*> EnchantablesUpdated() const;
  // Engine-function bodies.
  void* FindEffectSetting(std::uint32_t code) const;
  void AppendEffect(void* list, void* item);
  void DestroyForm(void* form);
  void* PartOf(void* object, std::uint64_t descriptor, std::size_t offset) const;
  void NotePotionPostCreate(void* form);
  void NoteEnchantableUpdate(void* part);

  // Menus: one open menu at most, found by id; its target holder keeps the target at +0x88.
  static constexpr std::uint64_t kGetMenuByType = 0x66F1F80;
  static constexpr std::uint64_t kMenuTargetHolder = 0x66F1F30;
  static constexpr std::uint64_t kCloseCurrentMenu = 0x6756480;
  void InstallMenus();
  void OpenMenu(std::uint32_t menuId, void* target);
  std::uint32_t OpenMenuId() const;
  int MenuCloses() const;
  void* FindMenu(std::uint32_t menuId) const;
  void CloseMenu();

  // HUD messages: a built record owns two 56-byte elements in a block with room for three.
  static constexpr std::uint64_t kBuildHudMessage = 0x655A5A0;
  static constexpr std::uint64_t kQueueHudMessage = 0x656C6B0;
  static constexpr std::uint64_t kDestroyHudMessageElement = 0x655D260;
  struct HudMessage {
    std::string text;
    bool placement;
    float seconds;
  };
  void InstallHud();
  std::vector<HudMessage> HudMessages() const;
  int DestroyedHudElements() const;
  void BuildHud(void* record, const char* text);
  void QueueHud(void* record, bool placement, float seconds);
  void DestroyHudElement();

  // Reference creation next to the player, disable and enable, moving, and faction ranks; call
  // before the image is sealed. A reference's flags at +0x0C (0x0800 disabled); its position at
  // +0x64; the extra data list the stack count is set on at +0x88.
  static constexpr std::uint64_t kCreateReferenceAt = 0x6627C60;
  static constexpr std::uint64_t kReferenceWorldContext = 0x6580940;
  static constexpr std::uint64_t kSetStackCount = 0x66204C0;
  static constexpr std::uint64_t kReferenceDisable = 0x662E6A0;
  static constexpr std::uint64_t kPendingDisableList = 0x94800F0;
  static constexpr std::uint64_t kReferenceUndoDisable = 0x6630DE0;
  static constexpr std::uint64_t kReferenceEnable = 0x657C3C0;
  static constexpr std::uint64_t kMoveRefToAnchor = 0x6A116E0;
  static constexpr std::uint64_t kSetFactionRank = 0x683EE00;
  static constexpr std::uint64_t kFactionDescriptor = 0x8FE5F88;
  static constexpr std::size_t kRefFlags = 0x0C;
  static constexpr std::size_t kRefRotation = 0x58;
  static constexpr std::size_t kRefPosition = 0x64;
  static constexpr std::size_t kRefExtraData = 0x88;
  static constexpr std::size_t kNpcBaseData = 0x48;      // the NPC form's actor base data
  static constexpr std::size_t kBaseDataFactions = 0x20;  // first node {entry, next}
  void InstallReferences();
  bool ReferencesInstalled() const { return worldContext_ != nullptr; }
  // Every reference creation: what it was given, and the reference made (null when refused).
  struct Creation {
    void* form;
    float position[3];
    float rotation[3];
    void* cell;
    void* worldContext;
    void* made;
  };
  std::vector<Creation> Creations() const;
  void FailReferenceCreations(int n);
  // Runs inside every reference creation, on the calling thread (set before creations start).
  std::function<void()> OnCreateReference;
  // The value ReferenceGetWorldContext answers for every reference.
  void* WorldContext() const { return worldContext_; }
  // The count the stack-count setter was last given for a reference (0: never).
  std::int32_t StackCountSet(const void* reference) const;
  // The game's own pending-disable list {item, next}.
  void AddPendingDisable(void* reference);
  static std::uint32_t Flags(const void* reference) { return Read<std::uint32_t>(reference, kRefFlags); }
  static void SetFlags(void* reference, std::uint32_t flags) { Write<std::uint32_t>(reference, kRefFlags, flags); }
  // Functions called on a reference, in order: kReferenceDisable, kReferenceUndoDisable, kReferenceEnable, kMoveRefToAnchor.
  std::vector<std::uint64_t> ReferenceCalls(const void* reference) const;
  // An actor's actor values (its virtual slot 176 answers them; 0 when not set).
  static constexpr std::size_t kActorValueSlot = 176;
  void SetActorValue(const void* actor, std::uint32_t id, float value);
  float ActorValue(const void* actor, std::uint32_t id) const;
  // Runs at every actor-value read, on the reading thread, before the value is answered.
  std::function<void(const void* actor, std::uint32_t id)> OnActorValueRead;
  // Factions: a form that casts to the faction type; an NPC form's faction list as (faction, rank).
  void* AddFaction(std::uint32_t formId);
  void AddFactionRank(void* npcForm, void* faction, std::int8_t rank);
  std::vector<std::pair<void*, std::int8_t>> FactionRanks(const void* npcForm) const;
  // Engine-function bodies.
  void* CreateReference(void* form, const float* position, const float* rotation, void* cell, void* worldContext);
  void SetStackCount(void* list, std::int32_t count);
  void NoteReferenceCall(const void* reference, std::uint64_t function);
  void SetRank(void* baseData, void* faction, std::int8_t rank);

  // Extra data of a reference: nodes are prepended, as the game does.
  void AddExtra(void* reference, std::uint8_t type, void* data);
  void* FindExtra(void* reference, std::uint8_t type) const;
  // Inventory changes {+0x0 pointer to the head node {entry, next}}; a change entry {+0x0 pointer to
  // the head node {extra data list, next}, +0x8 32-bit count, +0x10 form}. Created with the 0x1A
  // extra when absent.
  void* AddInventoryChange(void* reference, void* form, std::int32_t count);
  // A stack of the entry: its extra data list, with health and charge (-1.0: none) and worn bits.
  void* AddStackToChange(void* entry, std::int16_t stackCount, float health = -1.0f, float charge = -1.0f,
                         bool worn = false);
  static std::int32_t ChangeCount(const void* entry);
  // The base container of a reference's base form: form -> count. The container also lists its items
  // at +0x10 (head node {item, next}; item +0x8 form), each form once, in the order first set.
  void SetBaseContainerCount(void* baseForm, void* itemForm, std::int32_t count);
  // The inventory-changes entry of a form, or null.
  void* FindInventoryChange(void* reference, const void* form) const;

  // Dialogue: topic and topic info forms built in memory the client allocated (they get the next
  // form id and are found by it), a topic's per-quest entries {+0x0 quest, +0x30 flag} at +0x50,
  // the player's known topics at +0x890 and the response objects.
  static constexpr std::uint64_t kTopicFormConstruct = 0x684CC80;
  static constexpr std::uint64_t kTopicInfoFormConstruct = 0x6825390;
  static constexpr std::uint64_t kTopicAddInfo = 0x684DE90;
  static constexpr std::uint64_t kPlayerAddTopic = 0x65F0910;
  static constexpr std::uint64_t kResponseConstruct = 0x698CA30;
  static constexpr std::size_t kTopicQuestEntries = 0x50;
  static constexpr std::size_t kPlayerKnownTopics = 0x890;
  void InstallDialogue();
  void* AdoptForm(void* memory);
  bool AddInfoToTopic(void* topic, std::uint32_t questFormId, void* info);
  // The infos added to a topic with the quest form id each came with.
  std::vector<std::pair<void*, std::uint32_t>> TopicInfos(const void* topic) const;
  void AddKnownTopic(void* player, void* topic);
  static std::vector<void*> KnownTopics(const void* player);  // the list's topics, in order
  void NoteResponse(void* response);
  std::vector<void*> Responses() const;  // constructed response objects, in order

  // A reference's own extra data list at +0x88: the fake keeps its values beside the reference, so
  // the list functions called with that address see an ExtraList (stack count 1, no values).
  static constexpr std::size_t kRefOwnExtraList = 0x88;
  ExtraList* ListAt(void* list);
  ExtraList& OwnList(void* reference);

  // Field access by the documented offsets.
  template <typename T>
  static T Read(const void* object, std::size_t offset) {
    T value;
    std::memcpy(&value, static_cast<const std::uint8_t*>(object) + offset, sizeof(T));
    return value;
  }
  template <typename T>
  static void Write(void* object, std::size_t offset, const T& value) {
    std::memcpy(static_cast<std::uint8_t*>(object) + offset, &value, sizeof(T));
  }

  // Called by the form lookup with the id, on the caller's thread, before it answers.
  void OnLookup(std::function<void(std::uint32_t)> fn);
  void NoteLookup(std::uint32_t id);

  // Calls of the engine's functions: (function offset, calling thread).
  std::vector<std::pair<std::uint64_t, std::thread::id>> Calls() const;
  std::size_t Allocations() const;
  // Benchmarks turn the call record off: it grows with every call.
  void SetRecording(bool on) { recording_.store(on); }

  static FakeKsrEngine* Current();
  // Two players' engines in one process take turns: the engine functions reach the current one.
  // ClearCurrent lets another engine be made while this one lives.
  void MakeCurrent();
  static void ClearCurrent();

  // Used by the engine's functions.
  enum class Kind { Form, Cell, Reference, Actor, MagicItem, Global, Weather, Faction };
  void Record(std::uint64_t function);
  void* Allocate(std::size_t size);
  void* FindForm(std::uint32_t id) const;
  bool IsA(const void* object, std::uint64_t descriptorOffset) const;
  void* NameOf(void* form) const;
  void* ContainerOf(void* reference) const;
  std::int32_t CountIn(void* container, void* form) const;
  std::uintptr_t Base() const { return image_.Base(); }

 private:
  void* NewObject(std::size_t size, Kind kind, std::uint64_t vtable);

  GameImageBuilder& image_;
  std::map<std::size_t, const void*> referenceSlots_, actorSlots_, processSlots_;
  void** player_ = nullptr;
  mutable std::mutex lock_;
  std::vector<std::unique_ptr<std::uint8_t[]>> blocks_;
  std::map<const void*, Kind> kinds_;
  std::map<std::uint32_t, void*> byId_;
  std::map<const void*, std::string> editorIds_;
  std::map<const void*, void*> names_;  // form -> name component block
  std::map<const void*, void*> containers_;  // base form -> container block
  std::map<const void*, std::map<const void*, std::int32_t>> containerCounts_;
  std::map<void*, void*> processes_;
  std::vector<std::pair<std::uint64_t, std::thread::id>> calls_;
  std::size_t allocations_ = 0;
  void** sky_ = nullptr;
  void* formRegistry_ = nullptr;
  std::uint64_t* globalsTable_ = nullptr;
  void** buckets_ = nullptr;
  std::uint32_t nextFormId_ = 0xFF000800;
  int failCreations_ = 0;
  std::map<std::uint8_t, int> failTypes_;
  std::map<std::size_t, int> failAllocations_;
  std::map<std::size_t, void*> reuse_;
  std::map<const void*, std::size_t> blockSizes_;
  std::vector<std::unique_ptr<std::string>> strings_;
  std::map<const void*, QuestRecord> quests_;
  std::vector<std::pair<void*, std::size_t>> frees_;
  std::uint32_t openMenu_ = 0;
  void* menuHolder_ = nullptr;
  int menuCloses_ = 0;
  std::map<const void*, std::string> hudTexts_;
  std::vector<HudMessage> hudMessages_;
  int destroyedHudElements_ = 0;
  std::vector<WeatherSet> weatherSets_;
  std::map<const void*, std::vector<std::pair<void*, std::uint32_t>>> topicInfos_;
  std::vector<void*> responses_;
  std::map<const void*, ExtraList> ownLists_;
  std::function<void(std::uint32_t)> onLookup_;
  bool createdItems_ = false;
  std::map<std::uint32_t, void*> effectSettings_;
  std::set<std::pair<std::uint8_t, std::uint64_t>> droppedParts_;
  std::set<std::string> refusedTexts_;
  std::vector<void*> registered_;
  std::vector<Destroyed> destroyed_;
  std::vector<void*> potionsPostCreated_;
  std::vector<void*> enchantablesUpdated_;
  std::atomic<bool> recording_{true};
  std::vector<Creation> creations_;
  int failCreationsAt_ = 0;
  std::uint32_t nextRefId_ = 0xFF100000;
  void* worldContext_ = nullptr;
  void** pendingDisables_ = nullptr;
  std::map<const void*, std::vector<std::uint64_t>> referenceCalls_;
  std::map<std::pair<const void*, std::uint32_t>, float> actorValues_;
};

}  // namespace hly::test
