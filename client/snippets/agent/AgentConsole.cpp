/*
 * Steps one console line through its stages without blocking and builds the text reported back.
 * Tick returns nothing while a job or a load is pending, and keeps the command's output until the
 * end. That output is returned alone if no load appears, or with a closing line on where the
 * player is.
 */
#include "client/snippets/agent/AgentConsole.h"

#include <fmt/format.h>

#include <utility>

namespace Keel::GameAgent {

std::string ConsoleOutputText(const std::string& line, const std::vector<std::string>& printed) {
  std::string text = fmt::format("Ran `{}`.", line);
  if (printed.empty()) return text + " The console printed nothing.";
  text += " The console printed:";
  // With 15 printed lines, 12 are shown and the note says 3 more.
  for (std::size_t i = 0; i < printed.size() && i < MaxConsoleLinesShown; ++i) text += "\n" + printed[i];
  if (printed.size() > MaxConsoleLinesShown) {
    text += fmt::format("\n(and {} more lines from the scripts the command ran)", printed.size() - MaxConsoleLinesShown);
  }
  return text;
}

std::string LoadFollowedText(const std::optional<WorldSnapshot>& snapshot, DisplayNameCache& names) {
  if (!snapshot) return "\nA load followed and has not finished.";
  return fmt::format("\nA load followed; the player is now in {} at {}.", PlaceDescription(snapshot->Cell, names),
                     PositionText(snapshot->Player));
}

ConsoleSession::ConsoleSession(ConsoleHooks hooks, std::string line) : hooks_(std::move(hooks)), line_(std::move(line)) {}

std::optional<std::string> ConsoleSession::Tick() {
  switch (stage_) {
    case Stage::Start:
      command_ = hooks_.RunLine(line_);
      stage_ = Stage::Command;
      [[fallthrough]];
    case Stage::Command: {
      if (!command_->Done.load()) return std::nullopt;
      // Moving the job out leaves the member null, so a session must not be ticked again after
      // Take has thrown.
      const std::shared_ptr<ConsoleJob> job = std::move(command_);
      text_ = ConsoleOutputText(line_, job->Take());
      ticks_ = 0;
      stage_ = Stage::Watch;
      return std::nullopt;
    }
    case Stage::Watch:
      ++ticks_;
      if (!hooks_.IsLoading()) {
        // Without a load, the result comes on the 60th watch tick.
        if (ticks_ >= LoadWatchTicks) return std::move(text_);
        return std::nullopt;
      }
      loadSeenAt_ = hooks_.NowNs();
      stage_ = Stage::LoadWait;
      [[fallthrough]];
    case Stage::LoadWait:
      // Ends when the load does or after 90 seconds; the location is read in both cases.
      if (hooks_.IsLoading() && static_cast<double>(hooks_.NowNs() - loadSeenAt_) / 1e9 < LoadWaitLimitSeconds) {
        return std::nullopt;
      }
      location_ = hooks_.ReadLocation();
      stage_ = Stage::Location;
      [[fallthrough]];
    case Stage::Location: {
      if (!location_->Done.load()) return std::nullopt;
      const std::shared_ptr<LocationJob> job = std::move(location_);
      const std::optional<WorldSnapshot> snapshot = job->Take();
      DisplayNameCache names = hooks_.NewNames();
      return text_ + LoadFollowedText(snapshot, names);
    }
  }
  return std::nullopt;
}

}  // namespace Keel::GameAgent
