// While the server owns spawns, the older engine neither fills leveled spawn points nor rolls
// leveled items for NPCs on its own. KSR thread.
#include <atomic>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/hooks/HookGroups.h"

namespace Keel::Hooks {

namespace leveled_spawn {

namespace Offsets = Game::Offsets;

constexpr std::size_t kFormType = 0x08;
constexpr std::size_t kRefParentCell = 0x80;
constexpr std::size_t kSpawnList = 0x110;
constexpr std::size_t kSpawnSkipped = 0x130;
constexpr std::size_t kChangesOwner = 0x08;
constexpr std::uint8_t kTypeContainer = 23, kTypeNpc = 35, kTypeCreature = 36;

using SpawnFn = void*(GAME_CALL*)(void*, void*);
using RollFn = void(GAME_CALL*)(void*);
// The detours reach the game's own code through these two pointers, whose addresses
// MakeLeveledSpawnHooks passes to AddDetourHook.
SpawnFn g_spawn = nullptr;
RollFn g_roll = nullptr;
// Null until MakeLeveledSpawnHooks runs; with no context, both detours simply pass the call on to
// the game.
std::atomic<const HookContext*> g_context{nullptr};

const Game::GameGlobal<void*> kPlayer{Offsets::PlayerCharacter};
const Game::GameFn<void(void*)> kEmptySpawnList{Offsets::EmptySpawnList};

// With the scaling flag active, the spawn list is emptied and the point marked as skipped before
// the game's function runs. That function is still called in every case, so its return value
// reaches the caller.
void* GAME_CALL LeveledCreatureSpawn(void* node, void* spawnPoint) {
  const HookContext* context = g_context.load();
  if (spawnPoint != nullptr && context != nullptr && context->Controls.ScalingControl->ReadActiveFlag()) {
    kEmptySpawnList(static_cast<std::uint8_t*>(spawnPoint) + kSpawnList);
    Game::Field<std::uint8_t>{kSpawnSkipped}.Write(spawnPoint, 1);
    void* cell = Game::Field<void*>{kRefParentCell}.Read(spawnPoint);
    Core::Log(Core::kLogDefault, "[Scaling] Spawn point {:08X} in cell {:08X} skipped, the server spawns",
              Game::FormIdOf(spawnPoint),
              cell != nullptr ? Game::FormIdOf(cell) : 0u);
  }
  return g_spawn(node, spawnPoint);
}

void GAME_CALL RollLeveledItems(void* changes) {
  void* owner = changes != nullptr ? Game::Field<void*>{kChangesOwner}.Read(changes) : nullptr;
  void* base = owner != nullptr ? Game::BaseFormOf(owner) : nullptr;
  const HookContext* context = g_context.load();
  // Without an owner and its base form the roll cannot be classified, so the game performs it.
  if (base == nullptr || context == nullptr) {
    g_roll(changes);
    return;
  }
  const std::uint8_t type = Game::Field<std::uint8_t>{kFormType}.Read(base);
  // The player is excluded by pointer, so the player's own roll still falls through to the game.
  if (owner != *kPlayer && (type == kTypeNpc || type == kTypeCreature)) return;  // the server equips NPCs
  // A container's roll is dropped too, and its apply flag is cleared under the form id of the
  // placed reference, not of the base form.
  if (type == kTypeContainer) {
    context->Controls.ContainerControl->ClearApplyFlag(Game::FormIdOf(owner));
    return;
  }
  g_roll(changes);
}

}  // namespace leveled_spawn

HookGroup MakeLeveledSpawnHooks(const HookContext& context) {
  using namespace leveled_spawn;
  // Only the address is kept, so the context must outlive the hooks.
  g_context.store(&context);
  HookGroup group;
  group.AddDetourHook<&LeveledCreatureSpawn>(Offsets::LeveledCreatureSpawn, &g_spawn, HLY_W("LeveledCreatureSpawn"), true);
  group.AddDetourHook<&RollLeveledItems>(Offsets::RollLeveledItems, &g_roll, HLY_W("RollLeveledItems"), true);
  return group;
}

}  // namespace Keel::Hooks
