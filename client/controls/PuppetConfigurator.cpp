/*
 * Swaps a pawn's own controller for a spawned AI controller and back again through reflected
 * engine calls, and edits the faction list of the one base form that puppets share. MakePuppet
 * queues the faction edit on the gate and swaps the controller at once, so the two steps finish
 * independently. SwapToPuppetController returns both controllers, and RestoreController needs that
 * same pair to undo the swap. Failed engine calls are mostly logged and stepped over, so a swap or
 * restore can finish with some of its steps not done.
 */
#include "client/controls/PuppetConfigurator.h"

#include <Unreal/UClass.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/UObjectGlobals.hpp>

#include <cstring>
#include <vector>

#include "client/controls/Possession.h"
#include "client/core/Log.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"
#include "client/engine/game/KsrForms.h"
#include "client/engine/ksr/KsrThreadGate.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "hly/text.h"

namespace Keel::Control {

namespace {
using Core::Log;
using Core::kLogDefault;
using Core::kLogError;
using Core::kLogWarning;
using RC::Unreal::UClass;

constexpr std::uint32_t kPlayerFactionFormId = 0x0001DBCD;
// The second offset counts from the first: the faction list head sits at 0x48 + 0x20 = 0x68 from
// the start of the base form. SetFactionRank is given the base data at 0x48, not the form.
constexpr std::size_t kPuppetBaseData = 0x48, kPuppetFactionList = 0x20;
constexpr const RC::CharType* kAiControllerClass = HLY_W("/Script/AIModule.AIController");

const Game::GameFn<void(void*, void*, std::int8_t)> kPuppetSetRank{Game::Offsets::SetFactionRank};

std::string PuppetShortName(const UObject* object) { return hly::U8(GetObjectNameOrNull(object)); }

// Also false when the Actor class can't be found, so a caller can't tell that case from an object
// of another class.
bool PuppetIsActor(const UObject* object) {
  auto* actorClass = RC::Unreal::UObjectGlobals::StaticFindObject<UClass*>(nullptr, nullptr, HLY_W("/Script/Engine.Actor"));
  return object != nullptr && actorClass != nullptr && object->IsA(actorClass);
}

bool PuppetSetTickEnabled(Brig::Unreal::UFunctionCaller& functions, UObject* controller, bool enabled) {
  // Laid out as the engine function's parameter block, which is passed by address; its field must
  // match the function's one bool.
  struct {
    bool Enabled;
  } params{enabled};
  return functions.CallWithParams(controller, HLY_W("SetActorTickEnabled"), &params);
}

// {entry, next} nodes; the first node lives in the base data itself.
struct PuppetFactionRank {
  void* faction;
  std::int8_t rank;
};
// Returns a copy, so the caller can change ranks while walking the result without following nodes
// the engine may have altered.
std::vector<PuppetFactionRank> PuppetFactionList(void* baseData) {
  std::vector<PuppetFactionRank> ranks;
  for (auto* node = static_cast<std::uint8_t*>(baseData) + kPuppetFactionList; node != nullptr;
       node = Game::Field<std::uint8_t*>{8}.Read(node)) {
    // An empty list still has its embedded first node, with a null entry, so the entry has to be
    // checked before it is read.
    void* entry = Game::Field<void*>{0}.Read(node);
    if (entry != nullptr) ranks.push_back({Game::Field<void*>{0}.Read(entry), Game::Field<std::int8_t>{8}.Read(entry)});
  }
  return ranks;
}
}  // namespace

// The three references are kept, not owned, and must outlive this object.
PuppetConfigurator::PuppetConfigurator(Brig::Unreal::FPropertyAccessor& properties, Brig::Unreal::UFunctionCaller& functions,
                                       Core::KsrThreadGate& gate)
    : properties_(properties), functions_(functions), gate_(gate) {}

void PuppetConfigurator::MakePuppet(UObject* pawn) const {
  // The lambda captures nothing, so the queued step depends on neither this pawn nor this object
  // still existing when it runs.
  gate_.Enqueue([] { KsrApplyPuppetFaction(); });
  SwapToPuppetController(pawn);
}

void PuppetConfigurator::KsrApplyPuppetFaction() {
  void* base = Game::LookupForm(Game::kPuppetBaseFormId);
  void* factionForm = Game::LookupForm(kPlayerFactionFormId);
  void* faction = Game::CastForm(factionForm, Game::Offsets::FormTypeDescriptor, Game::Offsets::FactionTypeDescriptor);
  if (base == nullptr || faction == nullptr) {
    Log(kLogError,
        "[PuppetConfigurator] Puppet base 0x{:08X} or PlayerFaction 0x{:08X} not found, puppets keep their factions",
        Game::kPuppetBaseFormId, kPlayerFactionFormId);
    return;
  }
  void* data = static_cast<std::uint8_t*>(base) + kPuppetBaseData;
  const std::vector<PuppetFactionRank> ranks = PuppetFactionList(data);
  // Every puppet shares this base form, so once one run has set it up, later runs end here without
  // touching the engine list. Exactly one entry, the player faction at rank 0, counts as done.
  if (ranks.size() == 1 && ranks[0].faction == faction && ranks[0].rank == 0) return;
  // With a list of {A, 2} and {player faction, 1}, A is given -1, which takes the base out of it,
  // and the player faction is left to the call after the loop. That call covers both a missing
  // entry and one with another rank.
  for (const PuppetFactionRank& r : ranks) {
    if (r.faction != faction) kPuppetSetRank(data, r.faction, -1);
  }
  kPuppetSetRank(data, faction, 0);
  Log(kLogDefault, "[PuppetConfigurator] Puppet base 0x{:08X} is now only in PlayerFaction", Game::kPuppetBaseFormId);
}

// An empty result means nothing was changed. If the AI controller class isn't found, the original
// stays on the pawn with its tick off and puppetController is null, a state RestoreController
// accepts.
ControllerSwap PuppetConfigurator::SwapToPuppetController(UObject* pawn) const {
  if (pawn == nullptr) {
    Log(kLogError, "[PuppetConfigurator] SwapToPuppetController: null actor");
    return {};
  }
  UObject* controller = properties_.GetObjectValue(pawn, HLY_W("Controller"));
  if (controller == nullptr) {
    Log(kLogWarning, "[PuppetConfigurator] Controller property missing on actor");
    return {};
  }
  // A controller that isn't an Actor is reported as null, and RestoreController then refuses the
  // swap.
  ControllerSwap swap{PuppetIsActor(controller) ? controller : nullptr, nullptr};
  if (!PuppetSetTickEnabled(functions_, controller, false)) {
    Log(kLogWarning, "[PuppetConfigurator] SetActorTickEnabled(false) failed on original controller");
  }
  // The controller that gets bAllowStrafe: the spawned one after a swap, otherwise the original.
  UObject* configure = controller;
  auto* aiClass = RC::Unreal::UObjectGlobals::StaticFindObject<UClass*>(nullptr, nullptr, kAiControllerClass);
  if (aiClass != nullptr) {
    UObject* made = SpawnActorOfClass(pawn, aiClass, functions_);
    // The original lets go before the new controller takes the pawn, so the two never hold it
    // together.
    Possession::UnPossessController(properties_, functions_, swap.originalController);
    Possession::Possess(functions_, made, pawn);
    swap.puppetController = made;
    configure = made;
  } else {
    Log(kLogWarning, "[PuppetConfigurator] AIController class not found at '{}', keeping original controller",
        hly::U8(kAiControllerClass));
  }
  if (configure == nullptr || !properties_.SetBoolValue(configure, HLY_W("bAllowStrafe"), true)) {
    Log(kLogWarning, "[PuppetConfigurator] bAllowStrafe property missing on controller");
  }
  return swap;
}

// Runs the swap backwards: the puppet controller lets go, the original takes the pawn, ticks again
// and has its AI logic restarted. A null puppetController only skips the steps that concern it.
void PuppetConfigurator::RestoreController(UObject* pawn, ControllerSwap swap) const {
  if (pawn == nullptr || swap.originalController == nullptr) {
    Log(kLogError, "[PuppetConfigurator] RestoreController: nothing to restore");
    return;
  }
  if (swap.puppetController != nullptr) Possession::UnPossessController(properties_, functions_, swap.puppetController);
  Possession::Possess(functions_, swap.originalController, pawn);
  if (!PuppetSetTickEnabled(functions_, swap.originalController, true)) {
    Log(kLogWarning, "[PuppetConfigurator] SetActorTickEnabled(true) failed on original controller");
  }
  RestartAiLogic(swap.originalController);
  // Destroyed last, when the pawn already belongs to the original controller again.
  if (swap.puppetController != nullptr) functions_.Call(swap.puppetController, HLY_W("K2_DestroyActor"));
}

// The restart goes through the controller's BrainComponent; a controller without one is left as it
// is, with a warning.
void PuppetConfigurator::RestartAiLogic(UObject* controller) const {
  UObject* brain = properties_.GetObjectValue(controller, HLY_W("BrainComponent"));
  if (brain == nullptr) {
    Log(kLogWarning, "[PuppetConfigurator] {} has no BrainComponent, its AI logic is not restarted", PuppetShortName(controller));
    return;
  }
  if (functions_.Call(brain, HLY_W("RestartLogic"))) {
    Log(kLogDefault, "[PuppetConfigurator] restarted the AI logic of {}", PuppetShortName(controller));
  } else {
    Log(kLogWarning, "[PuppetConfigurator] RestartLogic failed on {}", PuppetShortName(brain));
  }
}

// Compares the pawn's Controller property with the engine's answer for index 0. A null pawn, a
// missing controller and a failed call all give false.
bool PuppetConfigurator::GetPlayerController(UObject* pawn) const {
  if (pawn == nullptr) return false;
  UObject* controller = properties_.GetObjectValue(pawn, HLY_W("Controller"));
  if (controller == nullptr) return false;
  UObject* answer = nullptr;
  if (!CallGetPlayerController(pawn, 0, functions_, answer)) {
    Log(kLogError, "[PuppetConfigurator] GameplayStatics::GetPlayerController failed");
    return false;
  }
  // The controller is known to be non-null here, so an answer left null can't match it.
  return answer == controller;
}

}  // namespace Keel::Control
