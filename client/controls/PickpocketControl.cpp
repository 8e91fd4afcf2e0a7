/*
 * Two jobs on two threads share one distance snapshot. The recurring gate job runs Resolve, which
 * follows the open menu to its target, decides from the latest snapshot and posts a new
 * measurement. MeasureDistance then fills the snapshot under lock_ and clears measuring_, which
 * lets Resolve post the next one.
 */
#include "client/controls/PickpocketControl.h"

#include <Unreal/UObject.hpp>

#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/registry/KsrUeRegistry.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UeJobQueue.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {

namespace Offsets = Game::Offsets;

const Game::GameFn<void*(std::uint32_t)> kGetMenuByType{Offsets::GetMenuByType};
const Game::GameFn<void*(void*)> kMenuStateRecord{Offsets::MenuStateRecord};
const Game::GameFn<void()> kCloseMenu{Offsets::ContainerMenuClose};
const Game::GameGlobal<void*> kPickpocketPlayer{Offsets::PlayerCharacter};
constexpr std::uint32_t kPickpocketMenu = 1008;
constexpr std::size_t kHolderTarget = 0x88;
constexpr std::size_t kPickpocketActorProcess = 0x138;
constexpr Game::Field<std::uint32_t> kRefFormId{0x10};
// Compared with a squared length, which saves the square root: 350 * 350 = 122500.
constexpr float kMaxDistanceSquared = 350.0f * 350.0f;

// Receives the return value of K2_GetActorLocation, so it must keep the layout of three doubles.
struct Location {
  double X, Y, Z;
};

}  // namespace

PickpocketControl::PickpocketControl(Core::KsrThreadGate& gate, Corvale::KsrUeRegistry& registry,
                                     Brig::Unreal::UFunctionCaller& functions, Core::UeJobQueue& gameThread)
    : registry_(registry), functions_(functions), gameThread_(gameThread) {
  gate.AddRecurring(jobs_.Job([](PickpocketControl& self) { self.Resolve(); }));
}

void PickpocketControl::Resolve() {
  void* menu = kGetMenuByType(kPickpocketMenu);
  void* holder = menu != nullptr ? kMenuStateRecord(menu) : nullptr;
  void* target = holder != nullptr ? Game::Field<void*>{kHolderTarget}.Read(holder) : nullptr;
  const std::uint32_t targetId = target != nullptr ? kRefFormId.Read(target) : 0;
  // With no menu, no target or a target that is no puppet, the memory of the last close is
  // dropped, so a later menu on the same target can be closed again.
  if (target == nullptr || !registry_.KsrIsPuppet(targetId)) {
    lastClosed_ = 0;
    return;
  }
  void* player = *kPickpocketPlayer;
  if (player == nullptr) return;
  void* actor = Game::CastForm(target, Offsets::ReferenceTypeDescriptor, Offsets::ActorTypeDescriptor);
  // A target that does not cast to an actor leaves this false and can then be closed for distance
  // alone.
  const bool noProcess = actor != nullptr && Game::Field<void*>{kPickpocketActorProcess}.Read(actor) == nullptr;

  // The distance of the last measurement of this very pair; a new pair is measured first.
  const std::uint32_t playerId = kRefFormId.Read(player);
  bool farApart = false;
  bool current = false;
  {
    std::lock_guard lock(lock_);
    // A snapshot of another pair says nothing about this one, so farApart stays false until the
    // pair itself has been measured.
    current = distance_.Measured && distance_.PlayerRefId == playerId && distance_.TargetRefId == targetId;
    farApart = current && distance_.FarApart;
  }
  // exchange returns the old value, so a job is posted only when none is outstanding, however many
  // ticks pass before it runs.
  if (!measuring_.exchange(true)) {
    gameThread_.Post(jobs_.Job([playerId, targetId](PickpocketControl& self) { self.MeasureDistance(playerId, targetId); }));
  }

  if (!noProcess && !farApart) {
    // Without a measurement of this pair, "not far" is only an assumption, so lastClosed_ is kept
    // until the snapshot confirms it.
    if (current) lastClosed_ = 0;
    return;
  }
  // The close is requested once per target; later ticks that still see the same menu stop here.
  if (targetId == lastClosed_) return;
  lastClosed_ = targetId;
  kCloseMenu();
}

void PickpocketControl::MeasureDistance(std::uint32_t playerRefId, std::uint32_t targetRefId) {
  // Measured is true from the start: if an actor or its location can't be had, the pair counts as
  // measured and near.
  Distance measured{playerRefId, targetRefId, false, true};
  RC::Unreal::UObject* playerActor = registry_.FindActor(playerRefId);
  RC::Unreal::UObject* targetActor = registry_.FindActor(targetRefId);
  if (playerActor != nullptr && targetActor != nullptr) {
    Location a{}, b{};
    if (functions_.CallWithParams(playerActor, HLY_W("K2_GetActorLocation"), &a) &&
        functions_.CallWithParams(targetActor, HLY_W("K2_GetActorLocation"), &b)) {
      // The subtraction is done in double and only the difference is narrowed, which keeps
      // precision at large coordinates.
      const float dx = static_cast<float>(a.X - b.X);
      const float dy = static_cast<float>(a.Y - b.Y);
      const float dz = static_cast<float>(a.Z - b.Z);
      // Offsets of 300 and 200 give 130000, which is far; 300 and 150 give 112500, which is not.
      // Exactly 350 units is still near.
      measured.FarApart = dx * dx + dy * dy + dz * dz > kMaxDistanceSquared;
    }
  }
  {
    std::lock_guard lock(lock_);
    distance_ = measured;
  }
  // Cleared after the snapshot is published, and on every return path, since Resolve posts nothing
  // while it is set.
  measuring_.store(false);
}

}  // namespace Keel::Control
