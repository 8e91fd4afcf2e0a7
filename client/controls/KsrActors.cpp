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
const Game::GameFn<void*(std::uint32_t)> kLookupForm{Offsets::LookupFormById};
const Game::GameFn<void*(void*, std::int32_t, void*, void*, std::int32_t)> kCastForm{Offsets::GameDynamicCast};
}  // namespace

void* KsrPlayerCharacter() { return Core::g_GameBase != 0 ? *kPlayerCharacter : nullptr; }

void* KsrActorByRefId(std::uint32_t refId) {
  if (Core::g_GameBase == 0) return nullptr;
  void* form = kLookupForm(refId);
  if (form == nullptr) return nullptr;
  auto* descriptors = reinterpret_cast<std::uint8_t*>(Core::g_GameBase);
  return kCastForm(form, 0, descriptors + Offsets::FormTypeDescriptor, descriptors + Offsets::ActorTypeDescriptor, 0);
}

std::uint32_t KsrFormId(const void* form) { return Game::Field<std::uint32_t>{0x10}.Read(form); }

std::uint32_t PawnRefId(Brig::Unreal::FPropertyAccessor& properties, UObject* pawn) {
  if (pawn == nullptr) return 0;
  UObject* component = properties.GetObjectValue(pawn, HLY_W("KSRRefComponent"));
  if (component == nullptr || !IsLiveObject(component)) return 0;
  void* at = properties.GetValuePtr(component, HLY_W("FormIDInstance"));
  std::uint32_t refId = 0;
  if (at != nullptr) std::memcpy(&refId, at, sizeof refId);
  return refId;
}

}  // namespace Keel::Control
