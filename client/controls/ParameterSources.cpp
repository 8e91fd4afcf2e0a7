/*
 * Supplies the compiled parts behind the parameter templates: ids, error lines, the shared empty
 * tag container, the cached object lookup and the debounced bool. Sources with a null target log
 * here and then fall back to a default or ignore the write. For the debounced bool, Refresh
 * mirrors the game's value, while Apply counts down before it writes a forced one.
 */
#include "client/controls/ParameterSources.h"

#include <chrono>

#include "client/core/Log.h"
#include "client/engine/ue/ObjectUtilities.h"

namespace Keel::Control {

namespace {
std::int32_t g_parameterCounter = 0;
}  // namespace

// Ids start at 0. The counter isn't atomic, so parameters must be created on one thread.
std::int32_t NextParameterId() { return g_parameterCounter++; }

namespace ParamDetail {

void LogNullPointerGet() {
  Core::Log(Core::kLogError,
            "[PARAM SOURCE]: Attempting to get value from a null pointer source. Returning default value.");
}
void LogNullPointerSet() {
  Core::Log(Core::kLogError, "[PARAM SOURCE]: Attempting to set value on a null pointer source. Operation ignored.");
}
void LogNullBoolGet() {
  Core::Log(Core::kLogError,
            "[PARAM SOURCE]: Attempting to get value from a null Unreal bool property source. Returning false.");
}
void LogNullBoolSet() {
  Core::Log(Core::kLogError,
            "[PARAM SOURCE]: Attempting to set value on a null Unreal bool property source. Operation ignored.");
}
void LogNullObjectGet() {
  Core::Log(Core::kLogError,
            "[PARAM SOURCE]: Attempting to get value from a null object source. Returning default value.");
}
void LogNullObjectSet() {
  Core::Log(Core::kLogError, "[PARAM SOURCE]: Attempting to set value on a null object source. Operation ignored.");
}

void LogAliasedElement(const void* element, const void* data, std::int32_t max, std::int32_t num, std::size_t size) {
  Core::Log(Core::kLogError,
            "Attempting to use a container element ({}) which already comes from the container being modified ({}, "
            "ArrayMax: {}, ArrayNum: {}, TypeSize: {})!",
            element, data, max, num, size);
}

void ThrowInvariants() { throw std::runtime_error("Array failed invariants check, ArrayNum exceeds ArrayMax."); }

void ThrowOutOfBounds(std::int32_t index, std::int32_t count) {
  throw std::out_of_range(fmt::format("Array index out of bounds: {} from an array of size {}", index, count));
}

// A steady clock, so a change of the system time can't shift the retry wait.
std::int64_t SteadyNanoseconds() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace ParamDetail

Brig::Unreal::FGameplayTagContainer& EmptyTagContainer() {
  // Has to be one shared object: ArrayRefParamSource recognises it by address and refuses to write
  // to it.
  static Brig::Unreal::FGameplayTagContainer empty{};
  return empty;
}

UObject* GCCacheHelperSource::Get() {
  // The cached object is pinned, so its memory stays readable: the direct check is enough.
  if (cached_.Get() != nullptr && IsLivePinnedObject(cached_.Get())) return cached_.Get();
  const std::int64_t now = clock_();
  if (now < nextRetryNs_) return nullptr;
  UObject* found = resolver_();
  cached_ = PinnedObject(found);
  // Only a failed lookup starts the wait: a miss at 5 s blocks the resolver until 6 s, while an
  // object that dies is looked up again at once.
  if (found == nullptr) nextRetryNs_ = now + kRetryNs;
  return found;
}

void DebouncedFuncParam::Refresh(double) {
  // Without an answer cell_ keeps its last value, which then becomes Current again.
  if (const std::optional<bool> answer = getter_()) cell_ = *answer;
  Previous = Current;
  Run(BeforeRefresh, cell_);
  Current = cell_;
  Run(AfterRefresh, cell_);
}

void DebouncedFuncParam::Apply(double deltaSeconds) {
  if (!Forced) return;
  const bool value = *Forced;
  const std::optional<bool> answer = getter_();
  if (answer && *answer != value) {
    // With a delay of 0.5 and steps of 0.2, three calls bring the rest to about -0.1 and the
    // fourth writes.
    if (remaining_ > 0) {
      remaining_ -= deltaSeconds;
      return;
    }
    setter_(value);
    Run(BeforeApply, value);
    cell_ = value;
    Run(AfterApply, value);
    FinishApply(*this, value);
  }
  // Restarts the countdown after a write, and also when the game agrees or gives no answer, so
  // only unbroken disagreement adds up.
  remaining_ = delay_;
}

}  // namespace Keel::Control
