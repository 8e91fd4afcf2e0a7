/*
 * Holds the out-of-line parts of the sync systems' guard and change tests, and the delete handler
 * that releases an entity's actor. The header's inline tests check plain distance first and call
 * the encoders here only for values that moved far enough, so both conditions must hold before a
 * value counts as changed.
 */
#include "client/managed/SyncProtocol.h"

#include <cmath>

#include "client/core/Log.h"
#include "client/engine/state/CorvaleMpEntityActorState.h"
#include "client/managed/SyncComponents.h"
#include "client/managed/SyncFormat.h"
#include "native/float_encoding.hpp"

namespace Hly::ECS::Systems {

namespace Q = Halyard::Relay::Quantization;

void ReportUpdateException(const char* system, EntityHandle entity, const char* what) noexcept {
  try {
    // Logging may itself throw, and an exception leaving a noexcept function ends the process, so
    // a failed report is dropped.
    Keel::Core::Log(Keel::Core::kLogError, "[{}] Exception in Update for entity {}: {}", system,
                    RawEntityText{entity}, what);
  } catch (...) {
  }
}

void ReportCallbackException(const char* system, const char* callback, const char* what) noexcept {
  try {
    Keel::Core::Log(Keel::Core::kLogError, "[{}] Exception in {}: {}", system, callback, what);
  } catch (...) {
  }
}

// Half floats between 2048 and 4096 are 2 apart, so 3000 and 3000.5 encode alike and count as
// unchanged.
bool Detail::HalfFormsDiffer(float stored, float read) noexcept { return Q::ToHalfBits(stored) != Q::ToHalfBits(read); }

bool Detail::HalfFormsDiffer(const float* stored, const float* read, int count) noexcept {
  for (int i = 0; i < count; ++i)
    if (Q::ToHalfBits(stored[i]) != Q::ToHalfBits(read[i])) return true;
  return false;
}

bool Detail::QuantizedFormsDiffer(const float* stored, const float* read, int count, float min, float max,
                                  int bits) noexcept {
  for (int i = 0; i < count; ++i)
    if (Q::quantize(stored[i], min, max, bits) != Q::quantize(read[i], min, max, bits)) return true;
  return false;
}

bool Detail::UnitFormsDiffer(float stored, float read) noexcept {
  return Q::quantize(stored, 0.0f, 1.0f, 8) != Q::quantize(read, 0.0f, 1.0f, 8);
}

bool AngleChanged(float stored, float read) noexcept {
  return Q::AngleDistance(stored, read) > 0.1f && Q::QuantizeAngle(16, stored) != Q::QuantizeAngle(16, read);
}

}  // namespace Hly::ECS::Systems

namespace Hly::ECS::Components {

void MappingComponent::NativeEntityDeleteImpl::OnNativeEntityDelete(std::uint64_t entity, void* component) {
  // The detach goes by entity handle and comes before the pointer is cleared, so it also happens
  // when component is null.
  if (actors_.GetEntityActorStatus(entity) != State::EntityActorStatus::None) actors_.DetachEntityActor(entity);
  if (component != nullptr) static_cast<MappingComponent*>(component)->Actor = nullptr;
}

}  // namespace Hly::ECS::Components
