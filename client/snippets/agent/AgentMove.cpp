/*
 * Drives one walk to a target as a small state machine, ticked until it yields a MoveEnd.
 * PlanRoute first turns the path grid into points for a walk along the path; a straight walk has
 * an empty route. Each Tick checks the game state, then either starts a position read or uses a
 * finished one, steering toward the next route point or, after the last, the target itself.
 * MoveProgress judges each reading as arrived, blocked, timed out or still going. The session
 * holds auto-move on between ticks, and both End and the destructor release it.
 */
#include "client/snippets/agent/AgentMove.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <fmt/format.h>

namespace Keel::GameAgent {

double MoveTimeoutSeconds(std::int32_t timeLimitMs) {
  // Zero and negative limits also become 1 s, and 200000 becomes 110 s.
  return std::clamp<std::int32_t>(timeLimitMs, 1000, 110000) / 1000.0;
}

// Radius, vertical gap, stuck seconds, least progress and timeout, in that order. With 70 units to
// the metre, an object counts as reached at about 2.1 m, a location at 1 m.
MoveLimits ObjectLimits(std::int32_t timeLimitMs) { return MoveLimits{150.0, 300.0, 2.0, 50.0, MoveTimeoutSeconds(timeLimitMs)}; }

MoveLimits LocationLimits(std::int32_t timeLimitMs) {
  return MoveLimits{70.0, 300.0, 2.0, 50.0, MoveTimeoutSeconds(timeLimitMs)};
}

MoveVerdict MoveProgress::Check(double elapsed, double distance, double verticalGap) {
  // Arrival is tested first, so reaching the goal on the very tick the time runs out still
  // succeeds. Standing right below a target more than 300 units up is not arrival.
  if (distance <= Limits.ArriveRadius && std::fabs(verticalGap) <= Limits.MaxVerticalGap) return MoveVerdict::Arrived;
  if (elapsed >= Limits.TimeoutSeconds) return MoveVerdict::TimedOut;
  // Progress is measured against the best distance recorded, not the previous reading, so slow
  // gains add up: from 500, a reading of 470 changes nothing, but 450 counts and restarts the
  // stuck timer. The first reading is always recorded, as BestDistance starts negative.
  if (BestDistance < 0 || BestDistance - distance >= Limits.MinProgress) {
    LastProgressAt = elapsed;
    BestDistance = distance;
    return MoveVerdict::KeepGoing;
  }
  return elapsed - LastProgressAt >= Limits.StuckSeconds ? MoveVerdict::Blocked : MoveVerdict::KeepGoing;
}

// The advice depends on how the move was made: a blocked path walk is told to step aside and plan
// again, a blocked straight walk to try the path grid.
std::string BlockedHint(bool isObject, MoveMode mode) {
  const char* path = isObject ? "move_along_path_to_object" : "move_along_path_to_location";
  const char* straight = isObject ? "move_straight_to_object" : "move_straight_to_location";
  if (mode == MoveMode::AlongPath) {
    return fmt::format(
        "Something stands on the route: a person, a creature, a closed gate. To get past: step 3 m to one side with "
        "move_straight_to_location (a point beside the player), then call {} again; it plans a fresh route from "
        "there. If the route itself is wrong, {} in short legs, stepping aside when blocked.",
        path, straight);
  }
  return fmt::format(
      "Something is in the way: a wall, a fence, a house or a person. The same straight move will hit it again. To "
      "get past: {} to the same target goes round walls and fences on the game's path grid; or step 3 m to one side "
      "with move_straight_to_location (a point beside the player), then try again.",
      path);
}

// The result holds grid points only; the last stretch from the final grid point to the target is
// left to MoveSession.
std::vector<Point> PlanRoute(const PathGridRead& grid, const Point& targetPoint, const MoveTarget& target) {
  if (!grid.Valid) throw std::runtime_error("The player is in no cell.");
  if (!grid.HasGrid || grid.Grid.Nodes().empty()) {
    throw std::runtime_error(
        "There is no path grid here (the game's navigation data for the loaded cells), so no route can be planned. "
        "Use move_straight_to_object or move_straight_to_location in short legs instead; when one is blocked, step "
        "3 m to one side with move_straight_to_location and go on.");
  }
  // Both results are dereferenced without a check, which relies on the empty grid having been
  // refused above.
  const std::int32_t start = *NearestNode(grid.Grid, grid.Player.X, grid.Player.Y, grid.Player.Z);
  const std::int32_t goal = *NearestNode(grid.Grid, targetPoint.X, targetPoint.Y, targetPoint.Z);
  const Route route = FindRoute(grid.Grid, start, goal);
  auto pointOf = [&grid](std::int32_t n) {
    const PathGridNode& node = grid.Grid.Nodes()[static_cast<std::size_t>(n)];
    return Point{node.X, node.Y, node.Z};
  };
  if (!route.Found) {
    throw std::runtime_error(fmt::format(
        "No route to {} on the game's path grid: the grid point nearest the player, at {}, is not connected to the "
        "one nearest the target, at {}. The grid is the game's own AI navigation data for the loaded cells, and it "
        "does not reach every place. Instead: move_straight_to_location to the grid point nearest the target, then "
        "straight on to the target; or move_straight_to_* toward the target in short legs, stepping 3 m to one side "
        "when blocked.",
        target.Label, PositionText(pointOf(start)), PositionText(pointOf(goal))));
  }
  std::vector<Point> points;
  points.reserve(route.Nodes.size());
  for (const std::int32_t n : route.Nodes) points.push_back(pointOf(n));
  return points;
}

// The clock starts here, not at the first Tick. It is read through hooks_ because the parameter
// has been moved from, so hooks_ must stay declared before startedAt_.
MoveSession::MoveSession(MoveHooks hooks, MoveTarget target, MoveLimits limits, MoveMode mode, std::vector<Point> route)
    : hooks_(std::move(hooks)),
      target_(std::move(target)),
      limits_(limits),
      progress_{limits},
      mode_(mode),
      route_(std::move(route)),
      startedAt_(hooks_.NowNs()) {}

// Covers a session dropped before it ended, or one whose Tick threw; otherwise the player would go
// on walking.
MoveSession::~MoveSession() {
  if (autoMoveOn_) hooks_.StopAutoMove();
}

MoveEnd MoveSession::End(bool ok, std::string message) {
  // Clearing the flag keeps the destructor from stopping auto-move a second time.
  if (autoMoveOn_) {
    hooks_.StopAutoMove();
    autoMoveOn_ = false;
  }
  return MoveEnd{ok, std::move(message)};
}

// One reading spans at least two ticks: one starts the job, a later one takes the result.
std::optional<MoveEnd> MoveSession::Tick() {
  const double elapsed = static_cast<double>(hooks_.NowNs() - startedAt_) / 1e9;
  // These state checks run on every tick, even while a read is pending, so a load or a menu ends
  // the walk without waiting for the job. Loading is tested first, so it is reported as a load
  // even if gameplay has stopped too.
  if (hooks_.IsLoading()) {
    return End(false, fmt::format("Stopped after {:.1f} s: a load started (a door was used or the player was moved). "
                                  "Read game_state() for where the player is now before moving again.",
                                  elapsed));
  }
  if (!hooks_.IsInGameplay()) {
    return End(false, fmt::format("Stopped after {:.1f} s: the game left gameplay. Nothing can move until it is back "
                                  "in gameplay.",
                                  elapsed));
  }
  if (hooks_.MenuCode() != 0) {
    return End(false, fmt::format("Stopped after {:.1f} s: a menu opened. Close it (press esc until game_state() says "
                                  "\"menu\": \"none\"), then call the move again.",
                                  elapsed));
  }
  if (!pendingJob_) {
    pendingJob_ = hooks_.ReadPositions(target_);
    return std::nullopt;
  }
  if (!pendingJob_->Done.load()) return std::nullopt;
  // The member is emptied before Take, so the job is let go even when Take raises, and the next
  // tick is free to start another.
  const MovePositions positions = std::exchange(pendingJob_, nullptr)->Take();
  if (!positions.Player) return End(false, "Stopped: the player is in no cell (the game is not in gameplay).");
  if (!positions.Target) {
    return End(false, fmt::format("Stopped: {} is gone: it left the loaded area, went through a door or was removed. "
                                  "Read game_state() or players() for where it is now.",
                                  target_.Label));
  }
  const Point player = *positions.Player;
  lastPlayerPoint_ = player;
  // The target's position is read afresh each time, so on the last stretch a moving target is
  // followed.
  const bool onPathPoint = leg_ < route_.size();
  const Point goal = onPathPoint ? route_[leg_] : *positions.Target;
  const double distance = HorizontalDistance(player, goal);
  const double bearing = BearingDegrees(player, goal);
  // The walk from the last grid point to the target counts as a leg, so a route of 4 points shows
  // "leg 1 of 5" at the start.
  const std::string legText =
      route_.empty() ? "" : fmt::format(" (leg {} of {} along the game's path grid)", leg_ + 1, route_.size() + 1);
  const double rise = static_cast<double>(goal.Z) - player.Z;
  // Height is ignored at grid points; only the target itself must be within MaxVerticalGap.
  switch (progress_.Check(elapsed, distance, onPathPoint ? 0.0 : rise)) {
    case MoveVerdict::TimedOut:
      return End(false, fmt::format("Timed out on the way to {}{} after {:.1f} s: {:.1f} m short, at {}. Call the move "
                                    "again: it goes on from where the player is; give it a timeout_ms up to 110000 "
                                    "for a long way.",
                                    target_.Label, legText, elapsed, UnitsToMetres(distance), PositionText(player)));
    case MoveVerdict::Blocked:
      // The "2 s" is written out in the text and matches StuckSeconds in ObjectLimits and
      // LocationLimits; they must be changed together.
      return End(false, fmt::format("Blocked on the way to {}{}: {:.1f} m short of {}, which is {:.1f} m {}, no "
                                    "progress for 2 s, at {}, heading {}. {}",
                                    target_.Label, legText, UnitsToMetres(distance),
                                    onPathPoint ? "the next path point" : "the target", UnitsToMetres(std::fabs(rise)),
                                    rise >= 0 ? "above the player" : "below the player", PositionText(player),
                                    BearingText(bearing), BlockedHint(target_.IsObject, mode_)));
    case MoveVerdict::Arrived:
      if (onPathPoint) {
        ++leg_;
        // The best distance to the point just reached is small, so keeping it would make the next
        // leg look like no progress and end in Blocked. The timeout is not reset, as elapsed
        // covers the whole walk.
        progress_ = MoveProgress{limits_};
        return std::nullopt;
      }
      return End(true, fmt::format("Arrived at {}{}: {:.1f} m away, at {}, after {:.1f} s.", target_.Label,
                                   mode_ == MoveMode::AlongPath ? " along the game's path grid" : "",
                                   UnitsToMetres(distance), PositionText(player), elapsed));
    case MoveVerdict::KeepGoing:
      break;
  }
  // The view is turned again after each reading, which corrects drift, and before auto-move
  // starts, so the first step already goes toward the goal.
  if (!hooks_.Turn(0.0, YawFromHeading(bearing))) {
    return End(false, "Stopped: the player's view could not be turned. Call the move again.");
  }
  if (!autoMoveOn_) {
    if (!hooks_.StartAutoMove()) return End(false, "Stopped: the game's auto-move could not be started. Call the move again.");
    autoMoveOn_ = true;
  }
  return std::nullopt;
}

}  // namespace Keel::GameAgent
