// Reopening the race or class menu must not wipe a trained character: while a menu is open every
// recalculation of the player's base values becomes the old value plus what the new race or class
// changes, and accepting carries the player's progress over the game's reset. KSR thread only.
#include "client/hooks/groups/CharacterCreationHooks.h"

#include <atomic>
#include <cstring>
#include <string>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ue/UeJobQueue.h"
#include "client/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace character_creation {

namespace Offsets = Game::Offsets;

constexpr std::size_t kNpcAttributes = 0x100;
// The 21 skill bytes end at 0x1CC, just short of the class pointer at 0x1D0, so the copy length
// must not grow.
constexpr std::size_t kNpcSkills = 0x1B8;
constexpr std::size_t kNpcClass = 0x1D0;
constexpr std::size_t kProgressValue = 0x36C;
constexpr std::size_t kProgressBlock = 0x3C4;
// Both end offsets belong to the block, hence the + 1 on a difference of 88.
constexpr std::size_t kProgressBlockSize = 0x41C - 0x3C4 + 1;  // 89 bytes
constexpr std::uint32_t kRaceSexMenu = 1036;
constexpr std::uint32_t kClassMenu = 1030;

using AutocalcFn = void(GAME_CALL*)(void*, bool);
using ShowFn = void(GAME_CALL*)();
using ShowClassFn = void(GAME_CALL*)(void*);
using AcceptFn = void(GAME_CALL*)();

AutocalcFn g_autocalc = nullptr;
ShowFn g_showRaceSex = nullptr;
ShowClassFn g_showClass = nullptr;
AcceptFn g_acceptRaceSex = nullptr;
AcceptFn g_acceptClass = nullptr;
AcceptFn g_acceptBirthSign = nullptr;

std::atomic<const HookContext*> g_context{nullptr};

struct Values {
  std::uint8_t attributes[kAttributeCount];
  std::uint8_t skills[kSkillCount];
};

// Holds what one menu visit is measured against: start is what the player had on opening, open is
// what the game calculates for the race and class held at that moment. Accepting does not end a
// session; the next menu opening replaces it, and a recalculation outside the menus ends it.
struct Session {
  bool active = false;
  void* npc = nullptr;
  Values start{};
  Values open{};
} g_session;

const Game::GameGlobal<void*> kPlayer{Offsets::PlayerCharacter};
const Game::GameGlobal<std::uint32_t> kUnprotectedClass{Offsets::UnprotectedClassFormId};
const Game::GameFn<void*(std::uint32_t)> kGetMenuByType{Offsets::GetMenuByType};
const Game::GameFn<void(void*)> kAfterProgressRestored{Offsets::AfterProgressRestored};

Values Read(const void* npc) {
  Values v;
  std::memcpy(v.attributes, static_cast<const std::uint8_t*>(npc) + kNpcAttributes, kAttributeCount);
  std::memcpy(v.skills, static_cast<const std::uint8_t*>(npc) + kNpcSkills, kSkillCount);
  return v;
}

void Write(void* npc, const Values& v) {
  std::memcpy(static_cast<std::uint8_t*>(npc) + kNpcAttributes, v.attributes, kAttributeCount);
  std::memcpy(static_cast<std::uint8_t*>(npc) + kNpcSkills, v.skills, kSkillCount);
}

std::string List(const std::uint8_t* values, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) {
    if (i != 0) out += ' ';
    out += std::to_string(values[i]);
  }
  return out;
}

bool MenuOpen() { return kGetMenuByType(kRaceSexMenu) != nullptr || kGetMenuByType(kClassMenu) != nullptr; }

// The game's calculation runs first and overwrites the stats, then the difference from the opening
// calculation is applied to the trained values. With start 60, open 40 and a new result of 45, the
// stat becomes 65. Every pass uses the same start and open, so trying several races does not add
// up, and returning to the first choice gives 60 again.
void GAME_CALL NpcAutocalcStats(void* npc, bool recalculate) {
  g_autocalc(npc, recalculate);
  if (!recalculate || !g_session.active || npc != g_session.npc) return;
  // With neither menu open the recalculation has another cause, so the game's result stands and
  // the old values are not brought back by later calls.
  if (!MenuOpen()) {
    Core::Log(Core::kLogDefault, "[CharacterCreation] Player stats reset outside the race and class menus, session ended");
    g_session.active = false;
    return;
  }
  const Values now = Read(npc);
  Values combined;
  for (std::size_t i = 0; i < kAttributeCount; ++i) {
    combined.attributes[i] = CombineStat(g_session.start.attributes[i], g_session.open.attributes[i], now.attributes[i]);
  }
  for (std::size_t i = 0; i < kSkillCount; ++i) {
    combined.skills[i] = CombineStat(g_session.start.skills[i], g_session.open.skills[i], now.skills[i]);
  }
  Write(npc, combined);
}

// Captures the values a menu visit starts from; false when the menu runs unprotected.
void StartSession() {
  // Cleared first so that the early returns below cannot leave an earlier visit's session active.
  g_session.active = false;
  void* player = *kPlayer;
  void* npc = player != nullptr ? Game::BaseFormOf(player) : nullptr;
  void* cls = npc != nullptr ? Game::Field<void*>{kNpcClass}.Read(npc) : nullptr;
  if (cls == nullptr) {
    Core::Log(Core::kLogDefault, "[CharacterCreation] Menu opened without a player base form or class, stats are not protected");
    return;
  }
  // A player of this one class gets no session, so the menu works on the game's own values.
  if (Game::FormIdOf(cls) == *kUnprotectedClass) return;
  // The order matters: the baseline calculation overwrites the live stats, so they are read before
  // it and written back after it. Calling the original through g_autocalc also keeps the detour's
  // own combining out of the baseline.
  const Values start = Read(npc);
  g_autocalc(npc, true);
  const Values open = Read(npc);
  Write(npc, start);
  g_session.npc = npc;
  g_session.start = start;
  g_session.open = open;
  g_session.active = true;
}

void GAME_CALL ShowRaceSexMenu() {
  StartSession();
  g_showRaceSex();
}

void GAME_CALL ShowClassMenu(void* argument) {
  StartSession();
  g_showClass(argument);
}

// Without an active session the game's handler runs alone and its reset takes full effect.
void AcceptCarryingProgress(AcceptFn game, const char* label) {
  if (!g_session.active) {
    game();
    return;
  }
  void* player = *kPlayer;
  if (player == nullptr) {
    Core::Log(Core::kLogDefault, "[CharacterCreation] {} accepted with a stats session but no player, progress is not kept",
              label);
    game();
    return;
  }
  // Both pieces are copied before the game's handler runs, since afterwards the old progress can
  // no longer be read from the player.
  const std::uint32_t value = Game::Field<std::uint32_t>{kProgressValue}.Read(player);
  std::uint8_t block[kProgressBlockSize];
  std::memcpy(block, static_cast<const std::uint8_t*>(player) + kProgressBlock, sizeof block);
  game();
  Game::Field<std::uint32_t>{kProgressValue}.Write(player, value);
  std::memcpy(static_cast<std::uint8_t*>(player) + kProgressBlock, block, sizeof block);
  // Called once the value and the block are both back, so that it works on the restored progress.
  kAfterProgressRestored(player);
  void* npc = Game::BaseFormOf(player);
  // A missing base form gives zeros here, which affects only the log lines.
  const Values now = npc != nullptr ? Read(npc) : Values{};
  Core::Log(Core::kLogDefault, "[CharacterCreation] {} accepted. Base attributes [{}] -> [{}], start values before [{}]", label,
            List(g_session.start.attributes, kAttributeCount), List(now.attributes, kAttributeCount),
            List(g_session.open.attributes, kAttributeCount));
  Core::Log(Core::kLogDefault, "[CharacterCreation] {} accepted. Base skills [{}] -> [{}], start values before [{}]", label,
            List(g_session.start.skills, kSkillCount), List(now.skills, kSkillCount),
            List(g_session.open.skills, kSkillCount));
}

void MarkIdentityChanged() {
  if (const HookContext* context = g_context.load(); context != nullptr) {
    context->Controls.CharacterIdentityControl->MarkIdentityChanged();
  }
}

void GAME_CALL AcceptRaceSexMenu() {
  AcceptCarryingProgress(g_acceptRaceSex, "Race");
  if (const HookContext* context = g_context.load(); context != nullptr) {
    Control::Contract::AppearanceControl* appearance = context->Controls.AppearanceControl;
    // This detour runs on the KSR thread, so the appearance call is queued for the Unreal side.
    // The pointer is captured by value because the local is gone by the time the job runs; the
    // control itself must still exist then.
    Core::UeJobQueue::Instance().Post([appearance] { appearance->SetAppearanceChanged(); });
  }
  MarkIdentityChanged();
}

void GAME_CALL AcceptClassMenu() {
  AcceptCarryingProgress(g_acceptClass, "Class");
  MarkIdentityChanged();
}

// No session is opened for this menu, so there is no progress to carry over, only the identity
// change to report.
void GAME_CALL AcceptBirthSignMenu() {
  g_acceptBirthSign();
  MarkIdentityChanged();
}

}  // namespace character_creation

// The arithmetic is done in int so that a drop does not wrap around in a byte. Start 5, open 40
// and now 30 gives -5, which is stored as 0.
std::uint8_t CombineStat(std::uint8_t start, std::uint8_t open, std::uint8_t now) {
  const int d = static_cast<int>(now) - static_cast<int>(open);
  int v = static_cast<int>(start) + d;
  if (d > 0) {
    // The cap applies to rises only. Start 95 with a rise of 10 gives 100 and start 120 with the
    // same rise stays 120, while start 120 with a drop of 10 gives 110.
    const int cap = start > 100 ? start : 100;
    if (v >= cap) v = cap;
  }
  return static_cast<std::uint8_t>(v < 0 ? 0 : (v > 255 ? 255 : v));
}

HookGroup MakeCharacterCreationHooks(const HookContext& context) {
  using namespace character_creation;
  g_context.store(&context);
  HookGroup group;
  // StartSession calls g_autocalc directly, so the two show-menu detours depend on this one being
  // installed.
  group.AddDetourHook<&NpcAutocalcStats>(Offsets::NpcAutocalcStats, &g_autocalc, HLY_W("NpcAutocalcStats"), true);
  group.AddDetourHook<&ShowRaceSexMenu>(Offsets::ShowRaceSexMenu, &g_showRaceSex, HLY_W("ShowRaceSexMenu"), true);
  group.AddDetourHook<&ShowClassMenu>(Offsets::ShowClassMenu, &g_showClass, HLY_W("ShowClassMenu"), true);
  group.AddDetourHook<&AcceptRaceSexMenu>(Offsets::AcceptRaceSexMenu, &g_acceptRaceSex, HLY_W("AcceptRaceSexMenu"), true);
  group.AddDetourHook<&AcceptClassMenu>(Offsets::AcceptClassMenu, &g_acceptClass, HLY_W("AcceptClassMenu"), true);
  group.AddDetourHook<&AcceptBirthSignMenu>(Offsets::AcceptBirthSignMenu, &g_acceptBirthSign, HLY_W("AcceptBirthSignMenu"),
                                            true);
  return group;
}

void ResetCharacterCreationSessionForTesting() { character_creation::g_session = {}; }

}  // namespace Keel::Hooks
