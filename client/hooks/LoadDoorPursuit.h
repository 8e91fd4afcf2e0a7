// Which pursuers follow the player through a load door (the closest ones, up to the game's limit),
// and the destination text of an NPC that takes a door on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace Keel::Hooks {

class HookGroup;
struct HookContext;

struct PursuerDistance {
  float squaredDistance;
  std::uint32_t refId;
};

// The ids allowed through, closest first (equal distances: smaller id first), at most `limit`;
// logs each rank.
std::vector<std::uint32_t> RankLoadDoorPursuers(std::vector<PursuerDistance> pursuers, std::int32_t limit);

// "L_" and the world space's editor id for an exterior destination, "L_-" and the cell's form id in
// upper-case hexadecimal for an interior one.
std::string LoadDoorTransitText(bool exterior, const std::string& worldSpaceEditorId, std::uint32_t cellFormId);

// An exterior cell's grid coordinate from a position coordinate.
std::int32_t GridCoordinate(float coordinate);

// The character group's move-to-new-space and pursuer-move detours (KSR thread).
void AddLoadDoorPursuitHooks(HookGroup& group, const HookContext& context);
// The character group's pickpocket resolution detour (KSR thread); it comes first in the group.
void AddPickpocketHooks(HookGroup& group);
// The character group's actor-behaviour detours whose row numbers lie in first..last, in row order:
// the older engine's (KSR thread) and the Unreal pawns' (game thread).
void AddActorBehaviourHooks(HookGroup& group, const HookContext& context, std::size_t first, std::size_t last);
void AddPawnBehaviourHooks(HookGroup& group, const HookContext& context, std::size_t first, std::size_t last);
// The character group's pickpocket and container-menu detours whose row numbers lie in first..last.
void AddContainerMenuHooks(HookGroup& group, const HookContext& context, std::size_t first, std::size_t last);

}  // namespace Keel::Hooks
