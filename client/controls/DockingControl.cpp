/*
 * Reads a pawn's docking state from the component the pawn points to, and carries out docks and
 * undocks by combining direct field writes with the game's own functions. CommitDock fills in the
 * markers, target, idle and locations first and then calls the game's commit. CommitUndock goes
 * the other way: it calls the game's functions first and sets the remaining fields afterwards.
 * Nothing is cached here, so each call looks the component up again.
 */
#include "client/controls/DockingControl.h"

#include <Unreal/UObject.hpp>
#include <Unreal/UnrealVersion.hpp>

#include <cstring>

#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {

namespace Offsets = Game::Offsets;
using Core::kLogWarning;
using Core::Log;

// The first two offsets count from the pawn, the rest from its docking component. They must match
// the game's layout, since the reads and writes through them are unchecked.
constexpr std::size_t kPawnComponent = 0xF48;
constexpr std::size_t kPawnDockField = 0x870;
constexpr std::size_t kUndockedByte = 0x122;
constexpr std::size_t kSevenNineFlag = 0x123;
constexpr std::size_t kFirstLocation = 0x128;
constexpr std::size_t kSecondLocation = 0x158;
constexpr std::size_t kIdle = 0x188;
constexpr std::size_t kPrimary = 0x190;
constexpr std::size_t kSecondary = 0x194;
constexpr std::size_t kDockState = 0x1B0;
constexpr std::size_t kTargetWeak = 0x1B4;

const Game::GameFn<UObject*(const void*)> kWeakGet{Offsets::WeakObjectGet};
const Game::GameFn<void(void*, UObject*)> kWeakAssign{Offsets::WeakObjectAssign};
const Game::GameFn<void*(UObject*)> kIdleSource{Offsets::DockIdleSourceGet};
const Game::GameFn<void*(void*, std::uint32_t)> kIdleLookup{Offsets::DockIdleLookup};
const Game::GameFn<void(UObject*, UObject*)> kCommitDocking{Offsets::CommitDocking};
const Game::GameFn<void(UObject*, UObject*)> kCommitUndocking{Offsets::CommitUndocking};
const Game::GameFn<void(void*, std::uint64_t, std::uint64_t)> kFinishUndock{Offsets::DockingComponentFinishUndock};

// Gives null for a null pawn as well as for a pawn without a component, so callers need only test
// the result.
std::uint8_t* Component(UObject* pawn) {
  return pawn != nullptr ? Game::Field<std::uint8_t*>{kPawnComponent}.Read(pawn) : nullptr;
}
// Callers that write literals name T, because it sets the width of the write: a plain 0 would
// otherwise go out as a four-byte int over a one-byte or eight-byte field.
template <typename T>
void SetDockField(void* object, std::size_t offset, const T& value) {
  Game::Field<T>{offset}.Write(object, value);
}

}  // namespace

// Only one flag is stored, so the exact state does not survive a round trip: CommitDock given 9
// sets the flag and this returns 7, while 4 clears it and this returns 2. Without a component the
// answer is 0.
std::uint8_t DockingControl::GetSitSleepState(UObject* actor) {
  const std::uint8_t* component = Component(actor);
  if (component == nullptr) return 0;
  return Game::Read<std::uint8_t>(component, kSevenNineFlag) != 0 ? 7 : 2;
}

std::int32_t DockingControl::GetMarkerPrimary(UObject* actor) {
  const std::uint8_t* component = Component(actor);
  return component != nullptr ? Game::Read<std::int32_t>(component, kPrimary) : 0;
}

std::int32_t DockingControl::GetMarkerSecondary(UObject* actor) {
  const std::uint8_t* component = Component(actor);
  return component != nullptr ? Game::Read<std::int32_t>(component, kSecondary) : 0;
}

UObject* DockingControl::GetDockTarget(UObject* actor) {
  const std::uint8_t* component = Component(actor);
  // The component holds a weak handle, not a pointer, so the result is null once the target no
  // longer exists.
  return component != nullptr ? kWeakGet(component + kTargetWeak) : nullptr;
}

void DockingControl::CommitDock(UObject* actor, UObject* target, std::int32_t markerPrimary, std::int32_t markerSecondary,
                                std::uint8_t sitSleepState) {
  std::uint8_t* component = Component(actor);
  if (actor == nullptr || component == nullptr || target == nullptr) {
    Log(kLogWarning, "[DockingControl] CommitDock skipped: dockingActor={} target={} comp=0x{:X}",
        static_cast<const void*>(actor), static_cast<const void*>(target), reinterpret_cast<std::uintptr_t>(component));
    return;
  }
  const std::uint8_t state = Game::Read<std::uint8_t>(component, kDockState);
  const bool docked = state == 2 || state == 4 || state == 7 || state == 9;
  // Repeating a dock to the same target changes nothing, not even the markers. A docked pawn with
  // a different target goes on and is committed to the new one.
  if (docked && kWeakGet(component + kTargetWeak) == target) return;
  SetDockField<std::uint64_t>(actor, kPawnDockField, 0);
  SetDockField<std::uint8_t>(component, kSevenNineFlag, sitSleepState == 7 || sitSleepState == 9 ? 1 : 0);
  SetDockField<std::int32_t>(component, kPrimary, markerPrimary);
  SetDockField<std::int32_t>(component, kSecondary, markerSecondary);
  kWeakAssign(component + kTargetWeak, target);
  void* source = kIdleSource(actor);
  void* idle = source != nullptr ? kIdleLookup(source, static_cast<std::uint32_t>(markerPrimary)) : nullptr;
  // Written even when null, so an idle left from an earlier dock cannot stay paired with the new
  // marker.
  SetDockField<void*>(component, kIdle, idle);
  if (idle == nullptr) {
    Log(kLogWarning, "[DockingControl] CommitDock: idle unresolved (marker={}); undock may be montage-less.", markerPrimary);
  }
  // Room for three doubles, the larger of the two vector forms. Engines before 5.0 return three
  // floats, which fill only the first 12 bytes and are widened one by one, because the component's
  // fields take doubles.
  std::uint8_t location[24] = {};
  if (functions_.CallWithParams(actor, HLY_W("K2_GetActorLocation"), location)) {
    double widened[3];
    if (RC::Unreal::Version::IsBelow(5, 0)) {
      float narrow[3];
      std::memcpy(narrow, location, sizeof narrow);
      for (int i = 0; i < 3; ++i) widened[i] = narrow[i];
    } else {
      std::memcpy(widened, location, sizeof widened);
    }
    std::memcpy(component + kFirstLocation, widened, sizeof widened);
    std::memcpy(component + kSecondLocation, widened, sizeof widened);
  } else {
    // The failed read's zeroed block would dock the pawn at the world's origin: the stored place stays.
    Log(kLogWarning, "[DockingControl] CommitDock: location unreadable for dockingActor={}; the stored dock location is kept.",
        static_cast<const void*>(actor));
  }
  // Comes last so that the game's commit finds the markers, target and idle of this dock already
  // in the component.
  kCommitDocking(actor, target);
}

void DockingControl::CommitUndock(UObject* actor, UObject* target) {
  std::uint8_t* component = Component(actor);
  if (component == nullptr) {
    Log(kLogWarning, "[DockingControl] CommitUndock skipped: no component on dockingActor={}", static_cast<const void*>(actor));
    return;
  }
  // State 0 means there is no dock to end, so a repeated undock returns without a warning.
  if (Game::Read<std::uint8_t>(component, kDockState) == 0) return;
  // A caller may pass null to mean whatever the pawn is docked to. The handle is read before the
  // commit, which needs a target.
  if (target == nullptr) target = kWeakGet(component + kTargetWeak);
  if (target == nullptr) {
    Log(kLogWarning, "[DockingControl] CommitUndock skipped: no dock target for dockingActor={}", static_cast<const void*>(actor));
    return;
  }
  kCommitUndocking(actor, target);
  kFinishUndock(component, 0, 0);
  // These two writes follow both game calls, so they have the final word on the fields they touch.
  SetDockField<std::uint8_t>(component, kUndockedByte, 1);
  SetDockField<std::uint64_t>(actor, kPawnDockField, 0);
}

}  // namespace Keel::Control
