/*
 * Finds the player character and a pawn's reference id, answering null or 0 while something they
 * depend on is missing.
 */
#include "client/controls/KsrActors.h"

#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "hly/text.h"

#include <cstring>

namespace Keel::Control {

namespace {
namespace Offsets = Game::Offsets;
const Game::GameGlobal<void*> kPlayerCharacter{Offsets::PlayerCharacter};
}  // namespace

void* KsrPlayerCharacter() { return Core::g_GameBase != 0 ? *kPlayerCharacter : nullptr; }

std::uint32_t PawnRefId(Brig::Unreal::FPropertyAccessor& properties, UObject* pawn) {
  if (pawn == nullptr) return 0;
  UObject* component = properties.GetObjectValue(pawn, HLY_W("KSRRefComponent"));
  if (component == nullptr || !IsLiveObject(component)) return 0;
  void* at = properties.GetValuePtr(component, HLY_W("FormIDInstance"));
  std::uint32_t refId = 0;
  // Copied as raw bytes, so the property's address needs no particular alignment; without the
  // property the id stays 0.
  if (at != nullptr) std::memcpy(&refId, at, sizeof refId);
  return refId;
}

}  // namespace Keel::Control
