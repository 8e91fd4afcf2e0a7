#include "client/events/CorvaleEventHandlers.h"

#include <cmath>
#include <cstring>
#include <exception>

#include "client/core/Log.h"
#include "client/core/Pending.h"
#include "client/ecs/GameEvents.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "hly/text.h"

namespace Hly::GameEvents {

using Keel::Core::kLogError;
using Keel::Core::Log;
using RC::Unreal::UFunction;
using RC::Unreal::UObject;
namespace Events = Keel::GameEvents;

namespace {

const Keel::Game::GameFn<void*(std::uint32_t)> kLookupFormById{Keel::Game::Offsets::LookupFormById};
const Keel::Game::GameFn<void*(void*, std::int32_t, void*, void*, std::int32_t)> kGameDynamicCast{
    Keel::Game::Offsets::GameDynamicCast};

// Handled types in registration order: BUILT(record, handler body) / PENDING(record, work, what).
#define HLY_EVENT_HANDLERS(BUILT, PENDING)                                                                      \
  BUILT(MeleeHitEvent, OnMeleeHit(e.Attacker, e.Struck, e.PowerAttack != 0, e.SneakDamageMultiplier))           \
  PENDING(CharacterDiedEvent, actors, "the CharacterDied handler (MovementControl)")                            \
  PENDING(DockEvent, controls, "the Dock handler (DockingControl, FurnitureControl)")                           \
  PENDING(UndockEvent, controls, "the Undock handler (DockingControl, FurnitureControl)")                       \
  PENDING(CharacterRebirthEvent, actors, "the CharacterRebirth handler (CorvaleAttributeControl)")              \
  PENDING(SpellCastEvent, actors, "the SpellCast handler (MagicControl)")                                       \
  PENDING(SpellReleaseCastEvent, actors, "the SpellReleaseCast handler (MagicControl, ProjectileAimStore)")     \
  PENDING(ProjectileAimUpdateEvent, actors, "the ProjectileAimUpdate handler (ProjectileAimStore)")             \
  PENDING(BowReleaseEvent, actors, "the BowRelease handler (BowControl, ProjectileAimStore)")                   \
  PENDING(PlayerConsumeEvent, controls, "the PlayerConsume handler (ConsumableControl)")                        \
  PENDING(GroupTimeSkipResultEvent, controls, "the GroupTimeSkipResult handler (TimeControl, WeatherControl, HudControl)")

#define HLY_HANDLER_NONE(...)
#define HLY_HANDLER_PENDING_ROW(record, work, what) &HLY_PENDING(work, what),
const Keel::Core::PendingRow* const kPendingHandlers[] = {HLY_EVENT_HANDLERS(HLY_HANDLER_NONE, HLY_HANDLER_PENDING_ROW)};
#undef HLY_HANDLER_PENDING_ROW

std::uint32_t ReadRefId(Brig::Unreal::FPropertyAccessor& properties, UObject* pawn) {
  UObject* component = properties.GetObjectValue(pawn, u"KSRRefComponent");
  if (component == nullptr || !Keel::Control::IsLiveObject(component)) return 0;
  const void* value = properties.GetValuePtr(component, u"FormIDInstance");
  if (value == nullptr) return 0;
  std::uint32_t id;
  std::memcpy(&id, value, sizeof id);
  return id;
}

bool HasLivePairing(std::uint32_t refId) {
  void* form = kLookupFormById(refId);
  if (form == nullptr) return false;
  auto* base = reinterpret_cast<std::uint8_t*>(Keel::Core::g_GameBase);
  return kGameDynamicCast(form, 0, base + Keel::Game::Offsets::FormTypeDescriptor,
                          base + Keel::Game::Offsets::ActorTypeDescriptor, 0) != nullptr;
}

// The parameter block of the pawn function "SendMeleeHitOnPairedPawn".
struct MeleeHitParams {
  UObject* Struck;
  std::uint8_t PowerAttack;
  std::uint8_t Padding[3];
  float SneakDamageMultiplier;
};
static_assert(sizeof(MeleeHitParams) == 16 && offsetof(MeleeHitParams, SneakDamageMultiplier) == 12);

}  // namespace

CorvaleEventHandlers::CorvaleEventHandlers(Events::NativeMappedEventManager& events, Interop::ClosureStore& closures,
                                           Brig::Unreal::UFunctionCaller& functions,
                                           Brig::Unreal::FPropertyAccessor& properties)
    : events_(events), closures_(closures), functions_(functions), properties_(properties) {}

std::vector<const Keel::Core::PendingRow*> CorvaleEventHandlers::PendingHandlers() {
  return {std::begin(kPendingHandlers), std::end(kPendingHandlers)};
}

void CorvaleEventHandlers::RegisterEventHandlers() {
  std::size_t pendingIndex = 0;
  (void)pendingIndex;
#define HLY_REGISTER_BUILT(record, call)                                                            \
  {                                                                                                 \
    const auto closure = closures_.Add<Events::record>([this](const Events::record& e) { call; }); \
    events_.RegisterNativeGameEventHandler(Events::EventTypeId<Events::record>(), &closure);        \
  }
#define HLY_REGISTER_PENDING(record, work, what)                                                          \
  {                                                                                                       \
    const Keel::Core::PendingRow* row = kPendingHandlers[pendingIndex++];                                 \
    const auto closure = closures_.Add<Events::record>([row](const Events::record&) { Keel::Core::ReachPending(*row); }); \
    events_.RegisterNativeGameEventHandler(Events::EventTypeId<Events::record>(), &closure);              \
  }
  HLY_EVENT_HANDLERS(HLY_REGISTER_BUILT, HLY_REGISTER_PENDING)
#undef HLY_REGISTER_BUILT
#undef HLY_REGISTER_PENDING
}

void CorvaleEventHandlers::OnMeleeHit(UObject* attacker, UObject* struck, bool powerAttack, float sneakDamageMultiplier) {
  std::uint32_t refId = 0;
  const bool paired = struck != nullptr && (refId = ReadRefId(properties_, struck), HasLivePairing(refId));
  if (!paired) {
    Log(kLogError,
        "[MeleeHit] Dropping hit, struck pawn has no live ksr pairing: struck='{}' refId=0x{:08X} attacker='{}' "
        "isPowerAttack={} sneakDamageMultiplier={}",
        hly::U8(Keel::Control::GetObjectNameOrNull(struck)), refId, hly::U8(Keel::Control::GetObjectNameOrNull(attacker)),
        powerAttack, sneakDamageMultiplier);
    return;
  }
  MeleeHitParams params{};
  params.Struck = struck;
  params.PowerAttack = powerAttack ? 1 : 0;
  params.SneakDamageMultiplier =
      std::isfinite(sneakDamageMultiplier) && sneakDamageMultiplier >= 1.0f ? sneakDamageMultiplier : 1.0f;
  if (attacker == nullptr) return;
  UFunction* function = functions_.FindFunction(attacker, u"SendMeleeHitOnPairedPawn");
  if (function == nullptr) return;
  try {
    attacker->ProcessEvent(function, &params);
  } catch (const std::exception& e) {
    Brig::Unreal::LogInvokeException(function, e.what());
  }
}

}  // namespace Hly::GameEvents
