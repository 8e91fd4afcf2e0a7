// Walking the player to a target: straight (view turned to the goal, the game's auto-move held on)
// or along the game's path grid, leg by leg. A session is ticked once per engine tick on the game
// thread; what it needs of the game comes through MoveHooks, so tests run it on their own clock.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "client/snippets/agent/AgentNames.h"
#include "client/snippets/agent/AgentTasks.h"
#include "client/snippets/agent/WorldReaders.h"

namespace Keel::GameAgent {

enum class MoveMode : std::int32_t { Straight = 0, AlongPath = 1 };
enum class MoveVerdict : std::int32_t { KeepGoing = 0, Arrived = 1, Blocked = 2, TimedOut = 3 };

struct MoveLimits {
  double ArriveRadius = 0;
  double MaxVerticalGap = 300.0;
  double StuckSeconds = 2.0;
  double MinProgress = 50.0;
  double TimeoutSeconds = 1.0;
};

// The caller's time limit in milliseconds, held between 1 s and 110 s.
double MoveTimeoutSeconds(std::int32_t timeLimitMs);
MoveLimits ObjectLimits(std::int32_t timeLimitMs);
MoveLimits LocationLimits(std::int32_t timeLimitMs);

struct MoveProgress {
  MoveLimits Limits;
  double LastProgressAt = 0;
  double BestDistance = -1.0;  // none recorded yet
  MoveVerdict Check(double elapsed, double distance, double verticalGap);
};

struct MovePositions {
  std::optional<Point> Player;
  std::optional<Point> Target;
};

struct MoveEnd {
  bool Ok = false;
  std::string Message;
};

struct MoveHooks {
  std::function<std::int64_t()> NowNs;  // monotonic
  std::function<bool()> IsLoading;
  std::function<bool()> IsInGameplay;
  std::function<std::int32_t()> MenuCode;
  std::function<std::shared_ptr<KsrJob<MovePositions>>(const MoveTarget&)> ReadPositions;
  std::function<bool(double pitch, double yaw)> Turn;
  std::function<bool()> StartAutoMove;
  std::function<void()> StopAutoMove;
};

std::string BlockedHint(bool isObject, MoveMode mode);
// Path-grid points from the one nearest the player to the one nearest the target; std::runtime_error
// with advice when there is no cell, no grid or no route.
std::vector<Point> PlanRoute(const PathGridRead& grid, const Point& targetPoint, const MoveTarget& target);

class MoveSession {
 public:
  MoveSession(MoveHooks hooks, MoveTarget target, MoveLimits limits, MoveMode mode, std::vector<Point> route);
  ~MoveSession();
  MoveSession(const MoveSession&) = delete;
  MoveSession& operator=(const MoveSession&) = delete;

  // One step; a value when the move has ended. A read that failed on the engine thread is raised.
  std::optional<MoveEnd> Tick();

 private:
  MoveEnd End(bool ok, std::string message);

  MoveHooks hooks_;
  MoveTarget target_;
  MoveLimits limits_;
  MoveProgress progress_;
  MoveMode mode_;
  std::vector<Point> route_;
  std::size_t leg_ = 0;
  std::int64_t startedAt_ = 0;
  std::shared_ptr<KsrJob<MovePositions>> pendingJob_;
  Point lastPlayerPoint_;
  bool autoMoveOn_ = false;
};

}  // namespace Keel::GameAgent
