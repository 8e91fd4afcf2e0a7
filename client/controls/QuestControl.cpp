/*
 * Turns stored journal entries and queued requests into engine quest forms, stages, stage items
 * and targets, written through raw offsets and engine functions. Setters only append under the
 * lock; KsrTick creates missing quests first and then drains the queues, where a request waits
 * until its quest has a form. Engine calls are made outside the lock, on work copies taken under
 * it. A session reset drops the engine pointers but keeps the journal entries, so the next ticks
 * in gameplay create the quests anew.
 */
#include "client/controls/QuestControl.h"

#include <algorithm>
#include <cstring>

#include "client/controls/WorldStateControl.h"
#include "client/core/Log.h"
#include "client/engine/detours/HookThreadState.h"
#include "client/engine/detours/LocalizationBypass.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {

namespace Offsets = Game::Offsets;

const Game::GameFn<void*(std::uint8_t)> kCreateQuestForm{Offsets::CreateFormInstance};
const Game::GameGlobal<void*> kQuestRegistry{Offsets::ReferenceCreatorGlobal};
const Game::GameFn<void(void*, void*)> kRegisterQuest{Offsets::RegisterCreatedForm};
const Game::GameFn<void(void*, const char*, std::uint64_t)> kSetQuestString{Offsets::SetEngineString};
const Game::GameFn<void(void*, std::uint8_t)> kQuestRunning{Offsets::SetQuestRunning};
const Game::GameFn<void(void*, std::uint8_t)> kSetQuestStage{Offsets::SetQuestStage};
const Game::GameFn<void(void*, std::uint8_t)> kCompleteQuest{Offsets::MarkQuestCompleted};
const Game::GameGlobal<void*> kQuestPlayer{Offsets::PlayerCharacter};
const Game::GameFn<void(void*, void*)> kSetActiveQuest{Offsets::SetPlayerActiveQuest};
const Game::GameFn<void*(std::uint64_t)> kQuestAllocate{Offsets::GameAllocate};
// Takes the block's size as well as its address, so each call must pass the size the block was
// allocated with.
const Game::GameFn<void(void*, std::uint64_t)> kQuestFree{Offsets::GameFree};

constexpr std::uint8_t kQuestFormType = 0x3B;
constexpr std::size_t kQuestFlags = 0x0C;
constexpr std::size_t kQuestField38 = 0x38;
constexpr std::size_t kQuestIconPath = 0x50;
constexpr std::size_t kQuestByte79 = 0x79;
// This and the targets offset are list heads stored inside the quest. A head is one 16-byte node,
// so the stage list fills 0x80 to 0x8F and the target list starts right after it at 0x90.
constexpr std::size_t kQuestStages = 0x80;
constexpr std::size_t kQuestTargets = 0x90;
constexpr std::size_t kQuestFieldB0 = 0xB0;
constexpr std::size_t kNameText = 0x08;
constexpr std::size_t kStageSize = 48;
constexpr std::size_t kStageItems = 0x08;
constexpr std::size_t kStageItemSize = 256;
constexpr std::size_t kStageItemFlag = 0xA5;
constexpr std::size_t kStageItemQuest = 0xB0;
constexpr std::size_t kTargetSize = 48;
constexpr std::size_t kTargetConditions = 0x08;
constexpr std::size_t kTargetReference = 0x18;
constexpr std::size_t kRegistryQuests = 0x108;
constexpr std::size_t kPlayerQuestChanged = 0x343;
constexpr std::size_t kPlayerActiveQuest = 0x8B0;
// Two 8-byte pointers: the element at 0 and the next node at 8.
constexpr std::size_t kListNodeSize = 16;

std::uint8_t* QBytes(void* p) { return static_cast<std::uint8_t*>(p); }
template <typename T>
void QPut(void* object, std::size_t offset, T value) {
  // Writes exactly sizeof(T) bytes, so callers name T: QPut<std::uint8_t>(p, o, 1) changes one
  // byte, while a deduced int would overwrite four.
  std::memcpy(QBytes(object) + offset, &value, sizeof value);
}

std::string NameText(const QuestEntry& entry) {
  // A length larger than the payload is cut to the payload's size, so the read stays inside the
  // entry.
  const std::size_t length = std::min<std::size_t>(entry.Name.length, sizeof entry.Name.payload);
  return std::string(reinterpret_cast<const char*>(entry.Name.payload), length);
}

// An engine list {element, next} held in its owner: does it hold `element`?
template <typename F>
void ForEachInGameList(void* head, F fn) {
  // The head is itself the first node, and an empty list is a head with a null element. The next
  // pointer is read after fn returns, so fn must not free the node it is called for.
  for (void* node = head; node != nullptr; node = Game::Read<void*>(node, 8)) {
    if (void* element = Game::Read<void*>(node, 0)) fn(element);
  }
}

// Takes `element` out of the list whose first node lives inside its owner.
void RemoveFromGameList(void* head, void* element) {
  // The head node is part of its owner and can't be freed. To remove A from A, B, C, B's element
  // and next pointer are copied into the head and B's old node is freed instead.
  if (Game::Read<void*>(head, 0) == element) {
    void* second = Game::Read<void*>(head, 8);
    if (second == nullptr) {
      QPut<void*>(head, 0, nullptr);
    } else {
      QPut<void*>(head, 0, Game::Read<void*>(second, 0));
      QPut<void*>(head, 8, Game::Read<void*>(second, 8));
      kQuestFree(second, kListNodeSize);
    }
    return;
  }
  // Looks one node ahead so that the predecessor is at hand for relinking. Only the first match is
  // removed, and an absent element changes nothing.
  for (void* node = head; Game::Read<void*>(node, 8) != nullptr; node = Game::Read<void*>(node, 8)) {
    void* next = Game::Read<void*>(node, 8);
    if (Game::Read<void*>(next, 0) == element) {
      QPut<void*>(node, 8, Game::Read<void*>(next, 8));
      kQuestFree(next, kListNodeSize);
      return;
    }
  }
}

}  // namespace

// The gate is used only to add the job; the other three references are kept and must outlive the
// control.
QuestControl::QuestControl(Core::KsrThreadGate& gate, WorldStateControl& worldState, Contract::GameFlowControl& gameFlow,
                           Contract::HudControl& hud)
    : worldState_(worldState), gameFlow_(gameFlow), hud_(hud) {
  gameFlow.RegisterKsrSessionReset([this] { ResetSession(); });
  gate.AddRecurring(jobs_.Job([](QuestControl& self) { self.KsrTick(); }));
}

void QuestControl::ResetSession() {
  KsrEngineQuestState old;
  {
    std::lock_guard lock(lock_);
    // From here FindQuest returns null for the old quests and requests for them wait again. The
    // engine calls follow after the lock is released: the mutex is not recursive, so one that came
    // back into FindQuest or GetStageLogText would deadlock.
    std::swap(old, engine_);
  }
  UnenrollQuests(old);
}

// Replaces the entry with the same id or adds a new one. An existing form is not rewritten: a
// changed name shows up in later announcements and in the form created for the next session.
// Silence sticks, as a later call with silent false doesn't remove the id.
void QuestControl::UpsertQuest(const QuestEntry& entry, bool silent) {
  std::lock_guard lock(lock_);
  auto it = std::find_if(quests_.begin(), quests_.end(), [&](const QuestEntry& q) { return q.QuestId == entry.QuestId; });
  if (it != quests_.end()) {
    *it = entry;
  } else {
    quests_.push_back(entry);
  }
  if (silent) silent_.insert(entry.QuestId);
}

// The quest needn't be known yet: like the other queued requests, this one waits until the quest
// has a form.
void QuestControl::AddStageLogText(std::uint32_t questId, std::uint8_t stage, std::string text) {
  std::lock_guard lock(lock_);
  stageTexts_.push_back({questId, stage, std::move(text)});
}

void QuestControl::SetStage(std::uint32_t questId, std::uint8_t stage, bool silent) {
  std::lock_guard lock(lock_);
  stages_.push_back({questId, stage, silent});
}

void QuestControl::SetStageState(std::uint32_t questId, std::uint8_t stage, std::uint8_t phase, bool silent) {
  std::lock_guard lock(lock_);
  phases_.push_back({questId, stage, phase, silent});
}

void QuestControl::SetCompassTargets(std::uint32_t questId, std::uint32_t refId, std::uint8_t stage,
                                     std::vector<Game::ConditionSpec> conditions) {
  std::lock_guard lock(lock_);
  // The true is StageScoped: targets queued here are meant to be tied to their stage by a
  // condition.
  targets_.push_back({questId, refId, stage, true, std::move(conditions)});
}

void* QuestControl::FindQuest(std::uint32_t questId) {
  std::lock_guard lock(lock_);
  auto it = engine_.Quests.find(questId);
  return it == engine_.Quests.end() ? nullptr : it->second;
}

// Looks up by the item's address, so stage items this control didn't create in the current session
// give null.
const char* QuestControl::GetStageLogText(void* stageItem) {
  std::lock_guard lock(lock_);
  auto it = engine_.StageLogTexts.find(reinterpret_cast<std::uint64_t>(stageItem));
  return it == engine_.StageLogTexts.end() ? nullptr : it->second->c_str();
}

// The caller must already hold lock_; taking it again here would deadlock.
std::string QuestControl::NameLocked(std::uint32_t questId) const {
  for (const QuestEntry& q : quests_) {
    if (q.QuestId == questId) return NameText(q);
  }
  return {};
}

std::string QuestControl::GetQuestName(std::uint32_t questId) {
  std::lock_guard lock(lock_);
  return NameLocked(questId);
}

std::uint8_t QuestControl::GetQuestAudience(std::uint32_t questId) {
  {
    std::lock_guard lock(lock_);
    for (const QuestEntry& q : quests_) {
      if (q.QuestId == questId) return q.Audience;
    }
  }
  Core::Log(Core::kLogError, "[QuestControl] Audience asked for unknown quest 0x{:08X}", questId);
  // An unknown quest counts as a player quest, so it isn't announced as a world quest.
  return 1;
}

// With requests q1, q2, q1 and a form only for q1, both q1 requests move to `out` in order and q2
// stays queued for a later tick. The lock is held throughout, so a setter can't add a request that
// the final swap would lose.
template <typename R>
void QuestControl::TakeReady(std::deque<R>& queue, std::vector<R>& out) {
  out.clear();
  std::lock_guard lock(lock_);
  const auto& quests = engine_.Quests;
  std::deque<R> waiting;
  for (R& request : queue) {
    if (quests.count(request.QuestId) != 0) {
      out.push_back(std::move(request));
    } else {
      waiting.push_back(std::move(request));
    }
  }
  queue.swap(waiting);
}

// The order matters. Forms come first because TakeReady passes only requests whose quest has one;
// log texts and targets are in place before a stage is set; completion comes last. Outside
// gameplay nothing is taken, so requests pile up rather than get lost.
void QuestControl::KsrTick() {
  if (!gameFlow_.IsInGameplay()) return;
  KsrMaterializeQuests();
  KsrApplyStageLogTexts();
  KsrApplyCompassTargets();
  KsrApplyStages();
  KsrApplyPhases();
}

void QuestControl::Announce(const std::string& text) {
  // The HUD job adds only the marker: the text goes to it already escaped.
  hud_.QueueMessage(hly::Utf8ToUtf16(Hooks::LocalizationBypassHook::Escape(text)), HudPosition::Center, 4.0f);
}

void QuestControl::KsrMaterializeQuests() {
  workQuests_.clear();
  {
    // Only the copying is done under the lock; the engine calls below work on the copies.
    std::lock_guard lock(lock_);
    for (const QuestEntry& q : quests_) {
      if (engine_.Quests.count(q.QuestId) == 0) workQuests_.push_back(q);
    }
  }
  for (const QuestEntry& entry : workQuests_) {
    const std::string name = NameText(entry);
    // An entry named Hunt with audience 0 gets the title "Hunt (World)", while the announcement
    // below uses the plain name.
    const std::string display = Hooks::LocalizationBypassHook::MakeBypassText(name + (entry.Audience == 0 ? " (World)" : ""));
    void* quest = kCreateQuestForm(kQuestFormType);
    if (quest == nullptr) {
      Core::Log(Core::kLogWarning, "[QuestControl] CreateFormInstance(Quest) returned null");
      // The quest isn't recorded, so the next tick tries again.
      continue;
    }
    kRegisterQuest(*kQuestRegistry, quest);
    QPut<std::uint64_t>(quest, kQuestField38, 0);
    QPut<std::uint64_t>(quest, kQuestFieldB0, 0);
    // Clears only bit 3 and keeps the other flags: 0x0B becomes 0x03.
    QPut<std::uint8_t>(quest, kQuestFlags, Game::Read<std::uint8_t>(quest, kQuestFlags) & ~0x08);
    QPut<std::uint8_t>(quest, kQuestByte79, 0x5A);
    if (void* names = Game::GetFormNameComponent(quest)) kSetQuestString(QBytes(names) + kNameText, display.c_str(), 0);
    kSetQuestString(QBytes(quest) + kQuestIconPath, "Quest\\icon_miscellaneous.dds", 0);
    kQuestRunning(quest, 1);
    bool announce = false;
    {
      std::lock_guard lock(lock_);
      // Recorded only once the form is filled in, so FindQuest on another thread can't hand out a
      // half-built quest. Requests waiting for it become ready in this same tick.
      engine_.Quests[entry.QuestId] = quest;
      announce = silent_.count(entry.QuestId) == 0 && entry.Audience == 0;
    }
    if (announce) Announce("New world quest: " + name);
  }
}

// Returns the first stage with this number, or appends a new one, so texts and stage changes for
// one number share a stage. Null only when the allocation fails.
void* QuestControl::KsrFindOrCreateStage(void* quest, std::uint8_t stage) {
  void* found = nullptr;
  ForEachInGameList(QBytes(quest) + kQuestStages, [&](void* s) {
    if (found == nullptr && Game::Read<std::uint8_t>(s, 0) == stage) found = s;
  });
  if (found != nullptr) return found;
  void* created = kQuestAllocate(kStageSize);
  if (created == nullptr) {
    Core::Log(Core::kLogWarning, "[QuestControl] Stage allocation failed");
    return nullptr;
  }
  // Zeroed memory also makes the embedded item list a valid empty one: null element, null next.
  std::memset(created, 0, kStageSize);
  QPut<std::uint8_t>(created, 0, stage);
  Game::AppendToGameList(QBytes(quest) + kQuestStages, created);
  return created;
}

// Each request adds an item of its own, so two texts for one stage give two items.
void QuestControl::KsrApplyStageLogTexts() {
  TakeReady(stageTexts_, workTexts_);
  for (const StageText& request : workTexts_) {
    void* quest = FindQuest(request.QuestId);
    void* stage = quest != nullptr ? KsrFindOrCreateStage(quest, request.Stage) : nullptr;
    if (stage == nullptr) continue;
    void* item = kQuestAllocate(kStageItemSize);
    if (item == nullptr) {
      Core::Log(Core::kLogWarning, "[QuestControl] Stage item allocation failed");
      continue;
    }
    std::memset(item, 0, kStageItemSize);
    QPut<std::uint8_t>(item, kStageItemFlag, 1);
    QPut<void*>(item, kStageItemQuest, quest);
    {
      std::lock_guard lock(lock_);
      // Equal texts share one stored string. An unordered_set doesn't move its elements when it
      // grows, so the pointer stays good after later inserts.
      const std::string* text = &*textStore_.insert(Hooks::LocalizationBypassHook::MakeBypassText(request.Text)).first;
      engine_.StageLogTexts[reinterpret_cast<std::uint64_t>(item)] = text;
    }
    // Linked only after its text is in the map, so once the engine can reach the item,
    // GetStageLogText can already answer for it.
    Game::AppendToGameList(QBytes(stage) + kStageItems, item);
  }
}

void QuestControl::KsrApplyCompassTargets() {
  // TakeReady has removed these requests from the queue, so one that fails below is logged and not
  // tried again.
  TakeReady(targets_, workTargets_);
  for (CompassTarget& request : workTargets_) {
    void* quest = FindQuest(request.QuestId);
    if (quest == nullptr) continue;
    void* reference = Game::LookupForm(request.RefId);
    if (reference == nullptr) {
      Core::Log(Core::kLogError, "[QuestControl] Compass target refId=0x{:08X} does not resolve", request.RefId);
      continue;
    }
    void* target = kQuestAllocate(kTargetSize);
    if (target == nullptr) {
      Core::Log(Core::kLogWarning, "[QuestControl] Quest target allocation failed");
      continue;
    }
    std::memset(target, 0, kTargetSize);
    QPut<void*>(target, kTargetReference, reference);
    // The condition list head is embedded too: its 16 bytes run from 0x08 to 0x17, just before the
    // reference at 0x18.
    void* conditions = QBytes(target) + kTargetConditions;
    if (request.StageScoped) {
      if (void* condition = Game::AllocateCondition(quest, request.Stage)) {
        Game::AppendToGameList(conditions, condition);
      } else {
        Core::Log(Core::kLogWarning, "[QuestControl] Stage condition failed, compass target stays unscoped");
      }
    }
    // If the flags can't be resolved, the extra conditions are left out and the target is still
    // added.
    if (!request.Conditions.empty() && worldState_.ResolveConditionFlags(request.Conditions)) {
      Game::ApplyConditions(conditions, quest, request.Conditions, "QuestControl", Game::FormIdOf(quest));
    }
    // Linked last, so the engine doesn't find a target whose conditions are still being added.
    Game::AppendToGameList(QBytes(quest) + kQuestTargets, target);
    if (void* player = *kQuestPlayer) QPut<std::uint8_t>(player, kPlayerQuestChanged, 1);
    Core::Log(Core::kLogDefault, "[QuestControl] Compass target refId=0x{:08X} on quest {} stage {}", request.RefId,
              request.QuestId, request.StageScoped ? request.Stage : 0);
  }
}

void QuestControl::KsrApplyStages() {
  TakeReady(stages_, workStages_);
  for (const StageRequest& request : workStages_) {
    void* quest = FindQuest(request.QuestId);
    // The stage must exist in the quest's list before the engine is told to set it, so it is
    // created here if no log text did so.
    if (quest == nullptr || KsrFindOrCreateStage(quest, request.Stage) == nullptr) continue;
    // Suppression encloses just this one engine call and must be ended with the same argument; the
    // player gets the HUD message below instead.
    Hooks::BeginQuestPopupSuppression(0);
    kSetQuestStage(quest, request.Stage);
    Hooks::EndQuestPopupSuppression(0);
    if (void* player = *kQuestPlayer) QPut<std::uint8_t>(player, kPlayerQuestChanged, 1);
    if (!request.Silent) Announce("Quest updated: " + GetQuestName(request.QuestId));
  }
}

// Only Completed changes the quest. Failed is just logged, and other values, Active included, are
// used up without effect.
void QuestControl::KsrApplyPhases() {
  TakeReady(phases_, workPhases_);
  for (const PhaseReport& report : workPhases_) {
    if (report.Phase == static_cast<std::uint8_t>(QuestPhase::Completed)) {
      KsrCompleteQuest(report.QuestId, report.Stage, report.Silent);
    } else if (report.Phase == static_cast<std::uint8_t>(QuestPhase::Failed)) {
      Core::Log(Core::kLogError, "[QuestControl] Quest 0x{:08X} reported Failed, which has no engine mapping yet",
                report.QuestId);
    }
  }
}

// `stage` is used only for the log line.
void QuestControl::KsrCompleteQuest(std::uint32_t questId, std::uint8_t stage, bool silent) {
  void* quest = FindQuest(questId);
  if (quest != nullptr) {
    kCompleteQuest(quest, 1);
    void* player = *kQuestPlayer;
    // The active quest is cleared only if it is this one, so completing a quest in the background
    // leaves the player's choice alone.
    if (player != nullptr && Game::Read<void*>(player, kPlayerActiveQuest) == quest) kSetActiveQuest(player, nullptr);
  }
  if (!silent) {
    const char* prefix = GetQuestAudience(questId) != 0 ? "Quest completed: " : "World quest completed: ";
    Announce(prefix + GetQuestName(questId));
  }
  Core::Log(Core::kLogDefault, "[QuestControl] Quest 0x{:08X} completed at stage {}", questId, stage);
}

void QuestControl::UnenrollQuests(KsrEngineQuestState& old) {
  if (old.Quests.empty()) return;
  // Runs where the load is reported, with the gate paused and before the game's load goes on, so the
  // old session's quests are off before the engine loads the next one.
  std::vector<void*> quests;
  quests.reserve(old.Quests.size());
  for (const auto& entry : old.Quests) {
    // Null forms are skipped here, but the count passed on is that of all recorded quests.
    if (entry.second != nullptr) quests.push_back(entry.second);
  }
  KsrUnenroll(quests, old.Quests.size());
}

// Stops each quest and takes it out of the registry's quest list; the forms themselves are not
// freed. With no registry, the quests are still stopped.
void QuestControl::KsrUnenroll(const std::vector<void*>& quests, std::size_t count) {
  void* registry = *kQuestRegistry;
  for (void* quest : quests) {
    kQuestRunning(quest, 0);
    if (registry != nullptr) RemoveFromGameList(QBytes(registry) + kRegistryQuests, quest);
  }
  Core::Log(Core::kLogDefault, "[QuestControl] Session ended, unenrolled {} quest(s)", count);
}

}  // namespace Keel::Control
