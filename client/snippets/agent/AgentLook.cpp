/*
 * Chooses the point to aim at and turns the player's view to it, reporting the bearing and the
 * horizontal distance.
 */
#include "client/snippets/agent/AgentLook.h"

#include <stdexcept>

#include <fmt/format.h>

#include "client/snippets/agent/EngineCalls.h"

namespace Keel::GameAgent {

std::string LookAt(Brig::Unreal::UFunctionCaller& caller, const Point& player, const Point& target,
                   const std::string& label) {
  // Only the pitch depends on eye height, since bearing and distance ignore Z: a target 110 units
  // above the player's feet gets pitch 0.
  const Point eye{player.X, player.Y, player.Z + EyeHeight};
  const double bearing = BearingDegrees(eye, target);
  if (!SetControlRotation(caller, PitchDegrees(eye, target), YawFromHeading(bearing))) {
    throw std::runtime_error("The player's view could not be turned.");
  }
  return fmt::format("Looking at {}: {}, {:.1f} m away.", label, BearingText(bearing),
                     UnitsToMetres(HorizontalDistance(player, target)));
}

Point AimPoint(const WorldSnapshot& snapshot, std::uint32_t formId, Point at) {
  for (const NearbyObject& object : snapshot.Objects) {
    if (object.FormId != formId) continue;
    // Only the local copy is raised; an id that is not in the snapshot leaves the point as given.
    if (object.Kind == ObjectKind::Person || object.Kind == ObjectKind::Creature) at.Z += CharacterAimRaise;
    break;
  }
  return at;
}

}  // namespace Keel::GameAgent
