/*
 * Keeps one record per marker handle and mirrors it onto a spawned marker actor by calling that
 * actor's script functions. A setter first writes the record under mutex_, then posts a job that
 * finds the record again by handle and sends its current values. Until the actor exists, changes
 * just collect in the record, and the spawn job applies them together. When a pawn is untracked
 * its marker actors are destroyed at once, but the records stay until DestroyMarker, so handles
 * held by the managed side can still be used. GetNativeBinding exposes the operations as plain
 * function pointers.
 */
#include "client/controls/MarkerControl.h"

#include <Unreal/UClass.hpp>
#include <Unreal/UObjectGlobals.hpp>
#include <Unreal/World.hpp>

#include <cstring>
#include <exception>
#include <utility>

#include "client/core/Log.h"
#include "client/core/NoThrowCall.h"
#include "client/engine/ue/ObjectUtilities.h"
#include "client/engine/ue/UFunctionCaller.h"
#include "client/engine/ue/UeJobQueue.h"

namespace Keel::Control {

namespace {

// Passed as raw memory to AttachToPawn, so field order and size must match that function's
// parameters: an 8-byte pointer and an 8-byte name make 16.
struct MarkerAttachParams {
  UObject* Pawn;
  RC::Unreal::FName AttachName;
};
static_assert(sizeof(MarkerAttachParams) == 16);

// Parameter memory for SetStyle. FirstQuad ends at byte 20 and the doubles need 8-byte alignment,
// hence the four padding bytes that put Pair at 24. Second follows at 40, SecondQuad runs from 44
// to 60, and tail padding brings the size to 64. MarkerStyleNative has Pair as floats at 20, so
// one cannot be copied over the other as a block.
struct MarkerStyleParams {
  std::int32_t First;
  float FirstQuad[4];
  std::uint8_t Padding[4];
  double Pair[2];
  std::int32_t Second;
  float SecondQuad[4];
};
static_assert(sizeof(MarkerStyleParams) == 64 && offsetof(MarkerStyleParams, Pair) == 24 && offsetof(MarkerStyleParams, Second) == 40 &&
              offsetof(MarkerStyleParams, SecondQuad) == 44);

// Parameter memory for SetLabel: 16 bytes of string header, then four floats, 32 in all.
struct MarkerLabelParams {
  RC::Unreal::FString Text;
  float Values[4];
};
static_assert(sizeof(MarkerLabelParams) == 32);

hly::WString MarkerTextOrEmpty(const hly_wchar* text) { return text != nullptr ? hly::WString(text) : hly::WString(); }

// Copies the native style field by field, because MarkerStyle also holds the attach name between
// Pair and Second. The caller's block is not needed once this returns.
MarkerStyle MarkerStyleFrom(const MarkerStyleNative& native, const hly_wchar* attachName) {
  MarkerStyle style;
  style.First = native.First;
  std::memcpy(style.FirstQuad, native.FirstQuad, sizeof style.FirstQuad);
  std::memcpy(style.Pair, native.Pair, sizeof style.Pair);
  style.AttachName = MarkerTextOrEmpty(attachName);
  style.Second = native.Second;
  std::memcpy(style.SecondQuad, native.SecondQuad, sizeof style.SecondQuad);
  return style;
}

// A non-null pin is not enough: the object must also still be live before script functions are
// called on it.
bool MarkerActorUsable(const PinnedObject& actor) { return actor.Get() != nullptr && IsLiveObject(actor.Get()); }

// The pawn behind the weak pointer; objects pending destruction count only when asked to.
// The pawn, when it is still live.
UObject* ResolveMarkerPawn(const RC::Unreal::FWeakObjectPtr& pawn) {
  UObject* object = pawn.Get();
  return object != nullptr && IsLiveObject(object) ? object : nullptr;
}

// Whether the record's pawn is this actor, also while it is pending destruction: the weak pointer
// answers null for such an object, but still names its slot and serial number.
bool MarkerPawnIs(const RC::Unreal::FWeakObjectPtr& pawn, const UObject* actor) {
  if (actor == nullptr) return false;
  RC::Unreal::FWeakObjectPtr named;
  // The weak pointer takes a non-const object; the cast is for that assignment and the actor is
  // not modified.
  named = const_cast<UObject*>(actor);
  // Compares slot and serial number together, so a newer object that reuses the slot does not
  // match.
  return std::memcmp(&pawn, &named, sizeof named) == 0;
}

// The cast is valid because GetNativeBinding stores a MarkerControl pointer as the context;
// callers must hand back that same value.
MarkerControl& MarkerSelf(void* ctx) { return *static_cast<MarkerControl*>(ctx); }

void MarkerLogEscape(const char* /*slot*/, const char* /*what*/) {
  Core::Log(Core::kLogError, "[MarkerControl] a binding call failed");
}
}  // namespace

MarkerControl::MarkerControl(Brig::Unreal::UFunctionCaller& functions, Contract::SpawnControl& spawns,
                             Core::UeJobQueue& jobs)
    : functions_(functions), jobs_(jobs) {
  for (ActorTypeId type : {ActorTypeId::MainCharacter, ActorTypeId::Npc}) {
    // Only removals matter here, since markers are created on request and not when a pawn appears.
    spawns.AddActorRemovedCallback(type, [this](UObject* actor, std::uint32_t, bool) { OnPawnUntracked(actor); });
  }
}

template <class Apply>
void MarkerControl::PostJob(std::uint64_t handle, Apply apply) {
  jobs_.Post(owner_.Job([handle, apply](MarkerControl& self) {
    std::lock_guard lock(self.mutex_);
    auto it = self.records_.find(handle);
    if (it != self.records_.end()) apply(self, it->second);
  }));
}

// Returns the handle before any actor exists, so callers can change the marker straight away.
// Handles start at 1, and 0 reports a null pawn. The values pointer must address four floats, as
// they are copied without a null check.
std::uint64_t MarkerControl::CreateMarker(UObject* pawn, const hly_wchar* label, const float* values,
                                          const MarkerStyleNative* style, const hly_wchar* attachName) {
  if (pawn == nullptr) return 0;
  const std::uint64_t handle = nextHandle_.fetch_add(1);
  {
    std::lock_guard lock(mutex_);
    MarkerEntry& entry = records_[handle];
    entry.Pawn = pawn;
    entry.Label = MarkerTextOrEmpty(label);
    std::memcpy(entry.LabelValues, values, sizeof entry.LabelValues);
    // Without a style the attach name is not used either, and the marker is later attached with no
    // name.
    if (style != nullptr) entry.Style = MarkerStyleFrom(*style, attachName);
  }
  // Posted after the lock's scope ends, because SpawnMarkerActor takes mutex_ itself.
  jobs_.Post(owner_.Job([handle](MarkerControl& self) { self.SpawnMarkerActor(handle); }));
  return handle;
}

// Locks mutex_ itself, so it must not be called with the lock held; the Apply methods it calls
// rely on that lock and take none.
void MarkerControl::SpawnMarkerActor(std::uint64_t handle) {
  std::lock_guard lock(mutex_);
  auto it = records_.find(handle);
  // Nothing is spawned for a handle already destroyed, a marker that has its actor, or a pawn
  // untracked before this job ran.
  if (it == records_.end() || it->second.MarkerActor.Get() != nullptr || it->second.PawnGone) return;
  MarkerEntry& entry = it->second;
  UObject* pawn = ResolveMarkerPawn(entry.Pawn);
  if (pawn == nullptr) {
    // The record is kept and marked, so the handle can still be found by setters and is erased by
    // DestroyMarker.
    entry.PawnGone = true;
    return;
  }
  UObject* markerClass = ResolveMarkerClass();
  // From here on, a failure leaves the record without an actor, and later setters then change
  // nothing but the record.
  if (markerClass == nullptr) return;
  RC::Unreal::UWorld* world = pawn->GetWorld();
  if (world == nullptr) {
    Core::Log(Core::kLogError, "[MarkerControl] Pawn has no world (handle {}).", handle);
    return;
  }
  UObject* actor = world->SpawnActor(static_cast<RC::Unreal::UClass*>(markerClass), nullptr, nullptr);
  if (actor == nullptr) {
    Core::Log(Core::kLogError, "[MarkerControl] SpawnActor failed for marker (handle {}).", handle);
    return;
  }
  // The pin has to be set before the Apply calls, which reach the actor through the entry.
  // Together they send the whole record, including changes made since CreateMarker returned.
  entry.MarkerActor = PinnedObject(actor);
  ApplyAttach(entry, pawn);
  ApplyStyle(entry);
  ApplyLabel(entry);
  ApplyVisible(entry);
  ApplyOpacity(entry);
}

// Looks the class up by path on each spawn and keeps no pointer to it. The IsA test makes sure the
// object found is itself a class, which the cast in SpawnMarkerActor depends on.
UObject* MarkerControl::ResolveMarkerClass() {
  UObject* found = ObjectLookup::Find(kMarkerClassPath);
  if (found != nullptr && found->IsA(RC::Unreal::UClass::StaticClass())) return found;
  Core::Log(Core::kLogError, "[MarkerControl] Could not resolve marker actor class {}", hly::U8(kMarkerClassPath));
  return nullptr;
}

void MarkerControl::CallOnMarker(MarkerEntry& entry, const RC::CharType* function, void* params) {
  // A missing function is skipped; a thrown standard exception is logged by the caller.
  functions_.CallWithParams(entry.MarkerActor.Get(), function, params);
}

// An entry without a style, or with an empty attach name, is attached with NAME_None. A dead
// marker actor or a null pawn leaves AttachedName as it was.
void MarkerControl::ApplyAttach(MarkerEntry& entry, UObject* pawn) {
  if (!MarkerActorUsable(entry.MarkerActor) || pawn == nullptr) return;
  const hly::WString name = entry.Style ? entry.Style->AttachName : hly::WString();
  MarkerAttachParams params{pawn, name.empty() ? RC::Unreal::NAME_None : RC::Unreal::FName(name.c_str(), RC::Unreal::FNAME_Add)};
  CallOnMarker(entry, HLY_W("AttachToPawn"), &params);
  // Recorded after the call, so if the call throws, the old name stays and the next style change
  // attempts the attachment again.
  entry.AttachedName = name;
}

void MarkerControl::ApplyStyle(MarkerEntry& entry) {
  if (!MarkerActorUsable(entry.MarkerActor) || !entry.Style) return;
  const MarkerStyle& style = *entry.Style;
  // Zeroing the whole block gives the padding bytes a defined value before the memory is handed
  // over.
  MarkerStyleParams params{};
  params.First = style.First;
  std::memcpy(params.FirstQuad, style.FirstQuad, sizeof params.FirstQuad);
  // Each float is widened to a double by assignment. A memcpy would not do, since the two floats
  // take 8 bytes and the two doubles 16.
  params.Pair[0] = style.Pair[0];
  params.Pair[1] = style.Pair[1];
  params.Second = style.Second;
  std::memcpy(params.SecondQuad, style.SecondQuad, sizeof params.SecondQuad);
  CallOnMarker(entry, HLY_W("SetStyle"), &params);
}

void MarkerControl::ApplyLabel(MarkerEntry& entry) {
  if (!MarkerActorUsable(entry.MarkerActor)) return;
  // The string belongs to this local block, so it lives through the call and is freed when the
  // method returns.
  MarkerLabelParams params{RC::Unreal::FString(entry.Label.c_str()), {}};
  std::memcpy(params.Values, entry.LabelValues, sizeof params.Values);
  CallOnMarker(entry, HLY_W("SetLabel"), &params);
}

void MarkerControl::ApplyVisible(MarkerEntry& entry) {
  if (!MarkerActorUsable(entry.MarkerActor)) return;
  // The flag is passed as one byte of parameter memory, 1 for visible and 0 for hidden.
  std::uint8_t visible = entry.Visible ? 1 : 0;
  CallOnMarker(entry, HLY_W("SetMarkerVisible"), &visible);
}

void MarkerControl::ApplyOpacity(MarkerEntry& entry) {
  if (!MarkerActorUsable(entry.MarkerActor)) return;
  float opacity = entry.Opacity;
  CallOnMarker(entry, HLY_W("SetOpacity"), &opacity);
}

// An unknown handle returns without posting a job. The values pointer must address four floats, as
// in CreateMarker.
void MarkerControl::SetMarkerText(std::uint64_t handle, const hly_wchar* label, const float* values) {
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(handle);
    if (it == records_.end()) return;
    it->second.Label = MarkerTextOrEmpty(label);
    std::memcpy(it->second.LabelValues, values, sizeof it->second.LabelValues);
  }
  // Posted outside the lock. If there is no actor when the job runs, the text simply stays in the
  // record.
  PostJob(handle, [](MarkerControl& self, MarkerEntry& entry) {
    if (entry.MarkerActor.Get() != nullptr) self.ApplyLabel(entry);
  });
}

void MarkerControl::SetMarkerVisible(std::uint64_t handle, bool visible) {
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(handle);
    if (it == records_.end()) return;
    it->second.Visible = visible;
  }
  PostJob(handle, [](MarkerControl& self, MarkerEntry& entry) { self.ApplyVisible(entry); });
}

void MarkerControl::SetMarkerOpacity(std::uint64_t handle, float opacity) {
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(handle);
    if (it == records_.end()) return;
    it->second.Opacity = opacity;
  }
  PostJob(handle, [](MarkerControl& self, MarkerEntry& entry) { self.ApplyOpacity(entry); });
}

void MarkerControl::SetMarkerStyle(std::uint64_t handle, const MarkerStyleNative* style, const hly_wchar* attachName) {
  // A null style leaves the current one in place, so this method cannot clear a style once it is
  // set.
  if (style == nullptr) return;
  {
    std::lock_guard lock(mutex_);
    auto it = records_.find(handle);
    if (it == records_.end()) return;
    it->second.Style = MarkerStyleFrom(*style, attachName);
  }
  PostJob(handle, [](MarkerControl& self, MarkerEntry& entry) {
    if (entry.MarkerActor.Get() == nullptr) return;
    self.ApplyStyle(entry);
    // Compared with the name last sent to the actor, not with the previous style, so an unchanged
    // name causes no new attachment. Going from "head" to an empty name does attach again, this
    // time with NAME_None. If the pawn is no longer live, ApplyAttach gets null and does nothing.
    const hly::WString wanted = entry.Style ? entry.Style->AttachName : hly::WString();
    if (wanted != entry.AttachedName) self.ApplyAttach(entry, ResolveMarkerPawn(entry.Pawn));
  });
}

// The record lives until the job runs, so setters called before then still find it. An unknown
// handle, or a second destroy of the same one, does nothing.
void MarkerControl::DestroyMarker(std::uint64_t handle) {
  jobs_.Post(owner_.Job([handle](MarkerControl& self) {
    std::lock_guard lock(self.mutex_);
    auto it = self.records_.find(handle);
    if (it == self.records_.end()) return;
    // The actor is reached through the pin, so it is destroyed before the pin is released and the
    // record erased.
    if (MarkerActorUsable(it->second.MarkerActor)) self.functions_.Call(it->second.MarkerActor.Get(), HLY_W("K2_DestroyActor"));
    it->second.MarkerActor.Release();
    self.records_.erase(it);
  }));
}

// Works at once inside the spawn callback, not through a job, and takes mutex_ itself. It goes
// through the whole map because one pawn can have several markers.
void MarkerControl::OnPawnUntracked(UObject* actor) {
  std::lock_guard lock(mutex_);
  for (auto& [handle, entry] : records_) {
    if (entry.PawnGone || !MarkerPawnIs(entry.Pawn, actor)) continue;
    if (MarkerActorUsable(entry.MarkerActor)) functions_.Call(entry.MarkerActor.Get(), HLY_W("K2_DestroyActor"));
    entry.MarkerActor.Release();
    // Keeps a spawn job that is still waiting from creating an actor for this pawn, and makes
    // later calls skip the entry.
    entry.PawnGone = true;
  }
}

// Fills the block with captureless lambdas, which convert to plain function pointers and find the
// control through the context. The block must not be used after the control is gone. Each call
// runs inside NoThrowCall so that a C++ exception does not unwind into the managed caller.
void MarkerControl::GetNativeBinding(NativeBinding& block) {
  block.Context = this;
  block.CreateMarker = [](void* ctx, UObject* pawn, const hly_wchar* label, float a, float b, float c, float d,
                          const MarkerStyleNative* style, const hly_wchar* attachName) -> std::uint64_t {
    return Core::NoThrowCall(MarkerLogEscape, "CreateMarker", [&]() -> std::uint64_t {
      // The four floats arrive as separate arguments and are gathered into the array that
      // CreateMarker copies from; it needs to last only for this call.
      const float values[4] = {a, b, c, d};
      return MarkerSelf(ctx).CreateMarker(pawn, label, values, style, attachName);
    });
  };
  block.SetMarkerText = [](void* ctx, std::uint64_t handle, const hly_wchar* label, float a, float b, float c,
                           float d) {
    Core::NoThrowCall(MarkerLogEscape, "SetMarkerText", [&] {
      const float values[4] = {a, b, c, d};
      MarkerSelf(ctx).SetMarkerText(handle, label, values);
    });
  };
  block.DestroyMarker = [](void* ctx, std::uint64_t handle) {
    Core::NoThrowCall(MarkerLogEscape, "DestroyMarker", [&] { MarkerSelf(ctx).DestroyMarker(handle); });
  };
  // Visibility crosses the boundary as a 32-bit integer, and a value other than 0 counts as
  // visible.
  block.SetMarkerVisible = [](void* ctx, std::uint64_t handle, std::int32_t visible) {
    Core::NoThrowCall(MarkerLogEscape, "SetMarkerVisible", [&] { MarkerSelf(ctx).SetMarkerVisible(handle, visible != 0); });
  };
  block.SetMarkerOpacity = [](void* ctx, std::uint64_t handle, float opacity) {
    Core::NoThrowCall(MarkerLogEscape, "SetMarkerOpacity", [&] { MarkerSelf(ctx).SetMarkerOpacity(handle, opacity); });
  };
  block.SetMarkerStyle = [](void* ctx, std::uint64_t handle, const MarkerStyleNative* style,
                            const hly_wchar* attachName) {
    Core::NoThrowCall(MarkerLogEscape, "SetMarkerStyle", [&] { MarkerSelf(ctx).SetMarkerStyle(handle, style, attachName); });
  };
}

}  // namespace Keel::Control
