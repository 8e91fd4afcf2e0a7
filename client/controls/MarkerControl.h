// Floating markers over pawns: a label with style and visibility drawn by an actor of the plug-in's
// marker blueprint, spawned in the pawn's world and attached to it. The managed client addresses each
// marker by a 64-bit handle; the control keeps every marker's record, so a change can come at any
// moment and reaches the marker actor in a game-thread job.
#pragma once

#include <Unreal/FWeakObjectPtr.hpp>
#include <Unreal/UObject.hpp>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "client/contracts/ControlContracts.h"
#include "client/core/GateJobOwner.h"
#include "client/engine/ue/ObjectPins.h"
#include "hly/text.h"

namespace Brig::Unreal {
class UFunctionCaller;
}
namespace Keel::Core {
class UeJobQueue;
}

namespace Keel::Control {

// The managed side's style record (48 bytes).
struct MarkerStyleNative {
  std::int32_t First;
  float FirstQuad[4];
  float Pair[2];
  std::int32_t Second;
  float SecondQuad[4];
};
static_assert(sizeof(MarkerStyleNative) == 48 && offsetof(MarkerStyleNative, Pair) == 20 &&
              offsetof(MarkerStyleNative, Second) == 28 && offsetof(MarkerStyleNative, SecondQuad) == 32);

struct MarkerStyle {
  std::int32_t First = 0;
  float FirstQuad[4] = {};
  float Pair[2] = {};
  hly::WString AttachName;
  std::int32_t Second = 0;
  float SecondQuad[4] = {};
};

class MarkerControl {
 public:
  inline static const RC::CharType* const kMarkerClassPath =
      HLY_W("/Game/Mods/CorvaleMP/BP_PlayerMarker.BP_PlayerMarker_C");

  struct NativeBinding {
    void* Context;
    std::uint64_t (*CreateMarker)(void* ctx, UObject* pawn, const hly_wchar* label, float a, float b, float c, float d,
                                  const MarkerStyleNative* style, const hly_wchar* attachName);
    void (*SetMarkerText)(void* ctx, std::uint64_t handle, const hly_wchar* label, float a, float b, float c, float d);
    void (*DestroyMarker)(void* ctx, std::uint64_t handle);
    void (*SetMarkerVisible)(void* ctx, std::uint64_t handle, std::int32_t visible);
    void (*SetMarkerOpacity)(void* ctx, std::uint64_t handle, float opacity);
    void (*SetMarkerStyle)(void* ctx, std::uint64_t handle, const MarkerStyleNative* style, const hly_wchar* attachName);
  };
  static_assert(sizeof(NativeBinding) == 56);

  MarkerControl(Brig::Unreal::UFunctionCaller& functions, Contract::SpawnControl& spawns, Core::UeJobQueue& jobs);
  MarkerControl(const MarkerControl&) = delete;
  MarkerControl& operator=(const MarkerControl&) = delete;

  // Any thread: each only changes the record and posts a game-thread job.
  std::uint64_t CreateMarker(UObject* pawn, const hly_wchar* label, const float* values, const MarkerStyleNative* style,
                             const hly_wchar* attachName);
  void SetMarkerText(std::uint64_t handle, const hly_wchar* label, const float* values);
  void DestroyMarker(std::uint64_t handle);
  void SetMarkerVisible(std::uint64_t handle, bool visible);
  void SetMarkerOpacity(std::uint64_t handle, float opacity);
  void SetMarkerStyle(std::uint64_t handle, const MarkerStyleNative* style, const hly_wchar* attachName);
  void GetNativeBinding(NativeBinding& block);

 private:
  struct MarkerEntry {
    RC::Unreal::FWeakObjectPtr Pawn;
    bool PawnGone = false;
    hly::WString Label;
    float LabelValues[4] = {};
    bool Visible = true;
    float Opacity = 1.0f;
    std::optional<MarkerStyle> Style;
    hly::WString AttachedName;
    PinnedObject MarkerActor;
  };

  // Game thread, under the lock.
  UObject* ResolveMarkerClass();
  void SpawnMarkerActor(std::uint64_t handle);
  void ApplyAttach(MarkerEntry& entry, UObject* pawn);
  void ApplyStyle(MarkerEntry& entry);
  void ApplyLabel(MarkerEntry& entry);
  void ApplyVisible(MarkerEntry& entry);
  void ApplyOpacity(MarkerEntry& entry);
  void OnPawnUntracked(UObject* actor);
  void CallOnMarker(MarkerEntry& entry, const RC::CharType* function, void* params);
  template <class Apply>
  void PostJob(std::uint64_t handle, Apply apply);

  Brig::Unreal::UFunctionCaller& functions_;
  Core::UeJobQueue& jobs_;
  std::mutex mutex_;  // guards records_ and every record
  std::atomic<std::uint64_t> nextHandle_{1};
  std::unordered_map<std::uint64_t, MarkerEntry> records_;
  Core::GateJobOwner<MarkerControl> owner_{this};
};

}  // namespace Keel::Control
