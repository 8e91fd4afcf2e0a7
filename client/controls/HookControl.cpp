/*
 * Passes two engine events, the actor tick and the animation blueprint update, to callbacks kept
 * in groups, where a group hears only of actors it tracks. Install registers a pre and a post
 * callback, and both feed OnProcessEvent, which recognises the event by name index and picks the
 * actor concerned. The four named dispatchers then lead through a null check into Dispatch, which
 * walks the groups. A caller creates a group first, then uses its id to add callbacks and to track
 * actors.
 */
#include "client/controls/HookControl.h"

#include <exception>

#include "client/core/Log.h"
#include "client/engine/ue/FPropertyAccessor.h"
#include "client/engine/ue/ProcessEventCallbackRegistry.h"
#include "hly/text.h"

namespace Keel::Control {

using Core::kLogError;
using Core::kLogWarning;
using Core::Log;
using RC::Unreal::UObject;

namespace {
// Added, not found: an index taken before the engine knows the name still matches it later.
std::uint32_t IndexOf(const hly_wchar* name) { return RC::Unreal::FName(name, RC::Unreal::FNAME_Add).GetComparisonIndex(); }
std::string NameOf(UObject* object) { return object == nullptr ? std::string("<null>") : hly::U8(object->GetName()); }
}  // namespace

// Runs on the first event, not in the constructor. Afterwards OnProcessEvent compares integers
// only, which matters because it sees every event the registry reports.
void HookControl::Names::Resolve() {
  receiveTick = IndexOf(HLY_W("ReceiveTick"));
  updateAnimation = IndexOf(HLY_W("BlueprintUpdateAnimation"));
  blinkBlueprint = IndexOf(HLY_W("TABP_Blink_Humanoid_C"));
  reverseBlueprint = IndexOf(HLY_W("ABP_Reverse_ThirdPerson_Humanoid_C"));
  resolved = true;
}

HookControl::HookControl(Brig::Unreal::FPropertyAccessor& properties, ProcessEventCallbackRegistry& registry)
    : properties_(properties), registry_(registry) {}

HookControl::~HookControl() {
  // Both registered lambdas hold a raw this, so they must be gone before the object is.
  registry_.RemovePreCallback(preCallbackId_);
  registry_.RemovePostCallback(postCallbackId_);
}

void HookControl::Install() {
  // A second registration would deliver each event twice and overwrite the ids, leaving the
  // destructor unable to remove the first pair.
  if (installed_) return;
  installed_ = true;
  preCallbackId_ = registry_.AddPreCallback(
      [this](UObject* context, RC::Unreal::UFunction* function, void*) { OnProcessEvent(context, function, false); });
  postCallbackId_ = registry_.AddPostCallback(
      [this](UObject* context, RC::Unreal::UFunction* function, void*) { OnProcessEvent(context, function, true); });
}

void HookControl::OnProcessEvent(UObject* context, RC::Unreal::UFunction* function, bool post) {
  if (context == nullptr || function == nullptr) return;
  if (!names_.resolved) names_.Resolve();
  const std::uint32_t name = function->GetNamePrivate().GetComparisonIndex();
  if (name == names_.receiveTick) {
    post ? DispatchPostReceiveTick(context) : DispatchPreReceiveTick(context);
    return;
  }
  if (name != names_.updateAnimation) return;
  // Groups track pawns, not anim instances, so the pawn is read from the instance's PairedPawn
  // property. The result is the address of the property's value, hence the extra dereference; an
  // instance without a pawn is skipped.
  void* at = properties_.GetValuePtr(context, HLY_W("PairedPawn"));
  if (at == nullptr) return;
  UObject* pawn = *static_cast<UObject**>(at);
  if (pawn == nullptr) return;
  // This is the object's own name, not its class. The comparison index leaves out an FName's
  // number, so an instance called TABP_Blink_Humanoid_C_12 still matches TABP_Blink_Humanoid_C.
  const std::uint32_t blueprint = context->GetNamePrivate().GetComparisonIndex();
  // The two blueprints are served on opposite sides: the reverse one only after its update, the
  // blink one only before it.
  if (post) {
    if (blueprint == names_.reverseBlueprint) DispatchPostAnimBlueprintUpdate(pawn, context);
  } else if (blueprint == names_.blinkBlueprint) {
    DispatchPreAnimBlueprintUpdate(pawn, context);
  }
}

HookControl::Group* HookControl::FindGroup(std::uint64_t groupId, bool logInvalid) {
  // An id is the group's position plus one: id 3 is groups_[2], and 0 is never valid. This holds
  // only while groups are neither removed nor reordered.
  if (groupId == 0 || groupId > groups_.size()) {
    if (logInvalid) Log(kLogError, "[HookControl] Invalid callback group ID: {}", groupId);
    return nullptr;
  }
  return &groups_[groupId - 1];
}

std::uint64_t HookControl::CreateGroup() {
  const std::uint64_t id = groups_.size() + 1;
  groups_.push_back(Group{id, {}, {}, {}, {}, {}});
  return id;
}

std::uint64_t HookControl::AddCallback(std::uint64_t groupId, ActorCallback callback) {
  Group* group = FindGroup(groupId, true);
  // 0 reports failure, for an unknown group or an empty callback. Callback ids come from one
  // counter shared by the groups, so they do not restart per group.
  if (group == nullptr || !callback) return 0;
  const std::uint64_t id = nextCallbackId_++;
  group->postTick.emplace_back(id, std::move(callback));
  return id;
}

void HookControl::TrackActor(std::uint64_t groupId, UObject* actor) {
  if (actor == nullptr) {
    Log(kLogWarning, "[HookControl] Attempted to add null actor to tracking list.");
    return;
  }
  Group* group = FindGroup(groupId, true);
  if (group == nullptr) return;
  // Tracking is counted: the pin is made on the first call only, and an actor tracked twice needs
  // two UntrackActor calls before it is let go.
  auto [it, inserted] = group->tracked.try_emplace(actor);
  if (inserted) it->second.pin = PinnedObject(actor);
  ++it->second.count;
}

void HookControl::UntrackActor(std::uint64_t groupId, UObject* actor) {
  if (actor == nullptr) {
    Log(kLogWarning, "[HookControl] Attempted to remove null actor from tracking list.");
    return;
  }
  Group* group = FindGroup(groupId, true);
  if (group == nullptr) return;
  const auto it = group->tracked.find(actor);
  if (it == group->tracked.end()) {
    Log(kLogError, "[HookControl] Attempted to remove actor from group {} that was not being tracked: {}", groupId,
        NameOf(actor));
    return;
  }
  // The old count is compared: 2 becomes 1 and the entry stays, while 1 erases the entry together
  // with its pin.
  if (it->second.count-- <= 1) group->tracked.erase(it);
}

// A callback's exception stops at this boundary: it must not unwind through the game's ProcessEvent,
// and the other callbacks still run.
template <class List, class... A>
void HookControl::Dispatch(List Group::*list, const char* what, UObject* actor, A... args) {
  // By index: a callback may create groups, add callbacks or untrack actors.
  for (std::size_t g = 0; g < groups_.size(); ++g) {
    // Checked once per group, so if a callback untracks the actor, the remaining callbacks of that
    // group still run for this event.
    if (!groups_[g].tracked.contains(actor)) continue;
    // The size is read anew each round, so a callback appended to this list during the pass is
    // called in the same pass.
    for (std::size_t i = 0; i < (groups_[g].*list).size(); ++i) {
      const Group& group = groups_[g];
      const auto& entry = (group.*list)[i];
      try {
        entry.second(args...);
      } catch (const std::exception& e) {
        Log(kLogError, "[HookControl] Callback {} of group {} threw in {}: {}", entry.first, group.id, what, e.what());
      } catch (...) {
        Log(kLogError, "[HookControl] Callback {} of group {} threw in {}: unknown exception", entry.first, group.id,
            what);
      }
    }
  }
}

void HookControl::DispatchTick(ActorList Group::*list, const char* what, UObject* actor) {
  if (actor == nullptr) {
    Log(kLogWarning, "[HookControl] Received null actor pointer in {}.", what);
    return;
  }
  // The actor goes in twice: first as the key looked up in each group's tracked set, then as the
  // callback's argument.
  Dispatch(list, what, actor, actor);
}

void HookControl::DispatchAnimation(AnimList Group::*list, const char* what, UObject* pawn, UObject* animInstance) {
  if (animInstance == nullptr) {
    Log(kLogWarning, "[HookControl] Received null anim instance pointer in {}.", what);
    return;
  }
  if (pawn == nullptr) {
    Log(kLogWarning, "[HookControl] Received null actor pointer in {}.", what);
    return;
  }
  // The pawn decides which groups are called; the anim instance is only handed on to the
  // callbacks.
  Dispatch(list, what, pawn, pawn, animInstance);
}

void HookControl::DispatchPreReceiveTick(UObject* actor) {
  DispatchTick(&Group::preTick, "DispatchPreReceiveTick", actor);
}
void HookControl::DispatchPostReceiveTick(UObject* actor) {
  DispatchTick(&Group::postTick, "DispatchPostReceiveTick", actor);
}
void HookControl::DispatchPreAnimBlueprintUpdate(UObject* pawn, UObject* animInstance) {
  DispatchAnimation(&Group::preAnim, "DispatchPreAnimBlueprintUpdate", pawn, animInstance);
}
void HookControl::DispatchPostAnimBlueprintUpdate(UObject* pawn, UObject* animInstance) {
  DispatchAnimation(&Group::postAnim, "DispatchPostAnimBlueprintUpdate", pawn, animInstance);
}

}  // namespace Keel::Control
