// A creature the server ordered at a level: player-relative levels are computed from that level
// instead of the local player's. KSR thread (the override is the creating thread's own).
#include <atomic>

#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/hooks/HookGroups.h"
#include "client/hooks/groups/ActorBaseDataHooks.h"

namespace Keel::Hooks {

namespace actor_base_data {

namespace Offsets = Game::Offsets;

// The data is embedded in the base form, so adding this offset gives an address that can be
// compared with the detour's argument.
constexpr std::size_t kActorBaseData = 0x48;  // into a base form

using LevelFn = std::uint16_t(GAME_CALL*)(void*);
LevelFn g_level = nullptr;
std::atomic<const HookContext*> g_context{nullptr};

const Game::GameGlobal<void*> kPlayer{Offsets::PlayerCharacter};

// Without an override on this thread the game's own function answers. With one, the player's data
// yields the override itself, player-relative data goes through RelativeLevel, and fixed levels
// still come from the game.
std::uint16_t GAME_CALL ActorBaseDataGetLevel(void* data) {
  const HookContext* context = g_context.load();
  std::uint16_t override = 0;
  if (context == nullptr || !context->Controls.ScalingControl->TryGetThreadLevelOverride(&override)) return g_level(data);
  void* player = *kPlayer;
  void* playerBase = player != nullptr ? Game::BaseFormOf(player) : nullptr;
  void* playerData = playerBase != nullptr ? static_cast<std::uint8_t*>(playerBase) + kActorBaseData : nullptr;
  if (data == playerData) return override;
  const ActorBaseDataLevels levels{Game::Field<std::uint8_t>{0x08}.Read(data), Game::Field<std::int16_t>{0x12}.Read(data),
                                   Game::Field<std::uint16_t>{0x14}.Read(data), Game::Field<std::uint16_t>{0x16}.Read(data)};
  if ((levels.Flags & kPlayerRelativeLevel) == 0) return g_level(data);
  return RelativeLevel(levels, override);
}

}  // namespace actor_base_data

// The sum is made in int, so a negative offset cannot wrap around. With offset -3 and level 10 the
// result is 7, or 9 if the minimum is 9. With offset -15 and no minimum the sum is -5 and the
// result is 1.
std::uint16_t RelativeLevel(const ActorBaseDataLevels& data, std::uint16_t overrideLevel) {
  const int level = data.Offset + static_cast<int>(overrideLevel);
  if (data.Minimum != 0 && level < data.Minimum) return data.Minimum;
  if (data.Maximum != 0 && level > data.Maximum) return data.Maximum;
  return static_cast<std::uint16_t>(level < 1 ? 1 : level);
}

HookGroup MakeActorBaseDataHooks(const HookContext& context) {
  using namespace actor_base_data;
  // Only the address is kept, so the context must outlive the detour.
  g_context.store(&context);
  HookGroup group;
  group.AddDetourHook<&ActorBaseDataGetLevel>(Offsets::ActorBaseDataGetLevel, &g_level, HLY_W("ActorBaseDataGetLevel"),
                                              true);
  return group;
}

}  // namespace Keel::Hooks
