/*
 * Moves whole days out of the hour sum: 8 hours from 20.0 on day 3.0 make 28.0, so hour 4.0 on day
 * 4.0.
 */
#include "client/hooks/SleepWait.h"

#include <cmath>

namespace Keel::Hooks {

WaitTarget ComputeWaitTarget(std::int32_t hours, float gameHour, float daysPassed) {
  const float total = static_cast<float>(hours) + gameHour;
  const float carry = std::floor(total / 24.0f);
  return {total - 24.0f * carry, daysPassed + carry};
}

}  // namespace Keel::Hooks
