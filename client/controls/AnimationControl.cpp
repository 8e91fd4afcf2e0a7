/*
 * Plays and queries animation montages by filling a plain struct laid out like a script function's
 * parameters and passing it to the engine by function name. The public methods check their
 * instance first, fill a block on the stack and hand it to Invoke, which looks the function up and
 * runs it. The engine writes its result into that same block, so the position query reads its
 * answer there after the call, while the play methods ignore theirs.
 */
#include "client/controls/AnimationControl.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <exception>

#include "client/core/Log.h"
#include "client/engine/ue/EngineLibraryCalls.h"
#include "hly/text.h"

namespace Keel::Control {

using RC::Unreal::UObject;

namespace {

// The engine's parameter blocks of the three animation functions.
struct MontagePositionBlock {
  UObject* Montage = nullptr;
  float ReturnValue = 0;
  std::uint32_t Pad = 0;
};
static_assert(sizeof(MontagePositionBlock) == 16);

struct MontagePlayBlock {
  UObject* Montage = nullptr;
  float PlayRate = 0;
  std::uint8_t ReturnValueType = 0;
  std::uint8_t Pad0[3] = {};
  float StartAt = 0;
  std::uint8_t StopAllMontages = 0;
  std::uint8_t Pad1[3] = {};
  float ReturnValue = 0;
  std::uint32_t Pad2 = 0;
};
static_assert(sizeof(MontagePlayBlock) == 32);
// The byte and its padding follow pointer and rate, so 8 + 4 + 1 + 3 puts StartAt at 16. The
// engine addresses parameters by offset, so a shifted field would be read as another one.
static_assert(offsetof(MontagePlayBlock, StartAt) == 16 && offsetof(MontagePlayBlock, StopAllMontages) == 20 &&
              offsetof(MontagePlayBlock, ReturnValue) == 24);

struct SlotAnimationBlock {
  UObject* Sequence = nullptr;
  RC::Unreal::FName SlotName;
  // PlaySlotAnimationAsDynamicMontage sets only the sequence, slot and rate, so the other inputs
  // reach the engine with these defaults.
  float BlendInTime = 0.1f;
  float BlendOutTime = 0.1f;
  float PlayRate = 1.0f;
  std::int32_t LoopCount = 1;
  float BlendOutTriggerTime = -1.0f;
  float StartAt = 0.0f;
  UObject* ReturnValue = nullptr;
};
static_assert(sizeof(RC::Unreal::FName) == 8);
static_assert(sizeof(SlotAnimationBlock) == 48);
static_assert(offsetof(SlotAnimationBlock, BlendInTime) == 16 && offsetof(SlotAnimationBlock, StartAt) == 36 &&
              offsetof(SlotAnimationBlock, ReturnValue) == 40);

}  // namespace

bool AnimationControl::Invoke(UObject* object, const RC::CharType* name, void* block) {
  RC::Unreal::UFunction* function = functions_.FindFunction(object, name);
  if (function == nullptr) {
    // IsReal is asked before the name is read; an object that fails it is logged by address alone.
    const std::string label = RC::Unreal::UObject::IsReal(object) ? hly::U8(object->GetFullName())
                                               : fmt::format("InvalidObject_{}", static_cast<const void*>(object));
    Core::Log(Core::kLogError, "[FuncCaller] Failed to find function {} on object: {}", hly::U8(name), label);
    return false;
  }
  return Brig::Unreal::InvokeCatching(object, function, block);
}

float AnimationControl::GetMontagePosition(UObject* instance, UObject* montage) {
  if (instance == nullptr) {
    Core::Log(Core::kLogError, "[FuncCaller] Object is null");
    return 0;
  }
  MontagePositionBlock block;
  block.Montage = montage;
  // A failed call returns before the block is read, and a call that leaves ReturnValue alone still
  // gives the initial 0.
  if (!Invoke(instance, HLY_W("Montage_GetPosition"), &block)) return 0;
  return block.ReturnValue;
}

void AnimationControl::PlayMontage(UObject* instance, RC::StringViewType path, float rate, float start, bool stopAll) {
  if (instance == nullptr) {
    Core::Log(Core::kLogError, "[ANIM] PlayMontage: AnimInstance is null, cannot play montage '{}'", hly::U8(path));
    return;
  }
  // A view need not end in a terminator, so the path is copied before c_str is taken.
  const RC::StringType text(path);
  UObject* montage = FindLoadedAsset(text.c_str());
  if (montage == nullptr) {
    Core::Log(Core::kLogWarning, "[ANIM] PlayMontage: Montage asset not found for path '{}'", hly::U8(path));
  }
  MontagePlay(instance, montage, rate, start, stopAll);
}

void AnimationControl::MontagePlay(UObject* instance, UObject* montage, float rate, float start, bool stopAll) {
  if (instance == nullptr) {
    Core::Log(Core::kLogError, "[ANIM] PlayMontage: AnimInstance is null, cannot play montage");
    return;
  }
  MontagePlayBlock block;
  block.Montage = montage;
  block.PlayRate = rate;
  block.StartAt = start;
  block.StopAllMontages = stopAll ? 1 : 0;
  Invoke(instance, HLY_W("Montage_Play"), &block);
}

void AnimationControl::PlaySlotAnimationAsDynamicMontage(UObject* instance, UObject* sequence,
                                                         RC::StringViewType slot, float rate) {
  if (instance == nullptr || sequence == nullptr) return;
  SlotAnimationBlock block;
  block.Sequence = sequence;
  // FNAME_Add registers a slot name the engine has not seen yet, where a plain find would give
  // None.
  block.SlotName = RC::Unreal::FName(RC::StringType(slot).c_str(), RC::Unreal::FNAME_Add);
  block.PlayRate = rate;
  Invoke(instance, HLY_W("PlaySlotAnimationAsDynamicMontage"), &block);
}

}  // namespace Keel::Control
