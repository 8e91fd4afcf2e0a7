// One console line typed for the outside program: run on the older engine's thread with its output
// captured, then a short watch for a load the line may have started, and where the player ended up.
// A session is ticked once per engine tick on the game thread; what it needs of the game comes
// through ConsoleHooks, so tests run it on their own clock.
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

inline constexpr std::size_t MaxConsoleLinesShown = 12;
inline constexpr int LoadWatchTicks = 60;
inline constexpr double LoadWaitLimitSeconds = 90.0;

using ConsoleJob = KsrJob<std::vector<std::string>>;
using LocationJob = KsrJob<std::optional<WorldSnapshot>>;

struct ConsoleHooks {
  std::function<std::int64_t()> NowNs;  // monotonic
  std::function<bool()> IsLoading;
  std::function<std::shared_ptr<ConsoleJob>(const std::string& line)> RunLine;
  std::function<std::shared_ptr<LocationJob>()> ReadLocation;
  std::function<DisplayNameCache()> NewNames;
};

// "Ran `line`." and what the console printed: at most the first 12 lines, then how many more.
std::string ConsoleOutputText(const std::string& line, const std::vector<std::string>& printed);
// The line about the load that followed, from the location read after it.
std::string LoadFollowedText(const std::optional<WorldSnapshot>& snapshot, DisplayNameCache& names);

class ConsoleSession {
 public:
  ConsoleSession(ConsoleHooks hooks, std::string line);

  // One step; the result text once done. An error of the command or of a read is raised.
  std::optional<std::string> Tick();

 private:
  enum class Stage { Start, Command, Watch, LoadWait, Location };
  ConsoleHooks hooks_;
  std::string line_;
  Stage stage_ = Stage::Start;
  std::string text_;
  int ticks_ = 0;
  std::int64_t loadSeenAt_ = 0;
  std::shared_ptr<ConsoleJob> command_;
  std::shared_ptr<LocationJob> location_;
};

}  // namespace Keel::GameAgent
