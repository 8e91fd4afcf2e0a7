/*
 * Carries a consumption from the game thread to the engine in two steps. Consume turns the pawn
 * into a reference id through its component's property and queues a job; KsrConsume then looks up
 * actor and form by id, checks the form's type and calls the matching game function. A lookup that
 * fails is logged and ends the request.
 */
#include "client/controls/ConsumableControl.h"

#include <cstring>

#include "client/controls/ItemStacks.h"
#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {

namespace Offsets = Game::Offsets;
using Core::kLogDefault;
using Core::kLogError;
using Core::Log;

constexpr std::uint8_t kTypeIngredient = 25;
constexpr std::uint8_t kTypeAlchemyItem = 40;

using ConsumeFn = std::uint64_t(void* actor, void* form, void* third, std::uint32_t fourth);
const Game::GameFn<ConsumeFn> kDrinkPotion{Offsets::DrinkPotion};
const Game::GameFn<ConsumeFn> kEatIngredient{Offsets::EatIngredient};

}  // namespace

ConsumableControl::ConsumableControl(Brig::Unreal::FPropertyAccessor& properties, Core::KsrThreadGate& gate)
    : properties_(properties), gate_(gate) {}

void ConsumableControl::Consume(UObject* pawn, std::uint32_t formId, ConsumableKind kind) {
  if (pawn == nullptr || formId == 0) return;
  std::uint32_t refId = 0;
  UObject* component = properties_.GetObjectValue(pawn, HLY_W("KSRRefComponent"));
  if (component != nullptr && IsLiveObject(component)) {
    if (const void* value = properties_.GetValuePtr(component, HLY_W("FormIDInstance")); value != nullptr) {
      // The property is read as raw bytes. If the component or the property is missing, refId
      // stays 0 and the request ends below.
      std::memcpy(&refId, value, sizeof refId);
    }
  }
  if (refId == 0) {
    Log(kLogDefault, "[ConsumableControl] Could not resolve actor ref id for consume (formId=0x{:X}).", formId);
    return;
  }
  // Only ids are captured, not pointers: the job runs later on the KSR thread and resolves actor
  // and form at that moment.
  gate_.Enqueue([refId, formId, kind] { KsrConsume(refId, formId, kind); });
}

void ConsumableControl::KsrConsume(std::uint32_t refId, std::uint32_t formId, ConsumableKind kind) {
  void* actor = Game::KsrActorByRefId(refId);
  if (actor == nullptr) {
    Log(kLogDefault, "[ConsumableControl] Could not resolve KSR actor 0x{:X} for consume (formId=0x{:X}).", refId, formId);
    return;
  }
  void* item = Game::LookupForm(formId);
  if (item == nullptr) {
    Log(kLogDefault, "[ConsumableControl] No form for id 0x{:X}.", formId);
    return;
  }
  // The id comes from another client: the game's consume functions read the form as the kind they
  // expect, so any other form is refused.
  const std::uint8_t type = Game::Field<std::uint8_t>{0x08}.Read(item);
  // A break means the form's type does not fit the kind and leads to the log line at the end; a
  // return ends the request. Drink with a form of type 25 breaks and is logged as not a potion,
  // while an unknown kind returns silently.
  switch (kind) {
    case ConsumableKind::Drink:
      if (type != kTypeAlchemyItem) break;
      kDrinkPotion(actor, item, nullptr, 1);
      return;
    case ConsumableKind::Eat:
      if (type != kTypeIngredient) break;
      kEatIngredient(actor, item, nullptr, 1);
      return;
    default:
      return;
  }
  Log(kLogError, "[ConsumableControl] Form 0x{:X} has type {}, not {}; refused.", formId, type,
      kind == ConsumableKind::Drink ? "a potion" : "an ingredient");
}

}  // namespace Keel::Control
