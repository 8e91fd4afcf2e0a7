// Route mappers of the game, save, user and administration endpoints. Each adds its routes to the
// group it is given; the services are the web host's (forwarded relay objects included).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <memory>
#include <string>

#include "server/web/web_application.hpp"

namespace Halyard::Relay {
class AdminPanelLogBuffer;
}

namespace Halyard::Web {

struct WebEndpointServices;

namespace GameEndpoints {
void MapGameEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services);

// Server passwords a game connect may get wrong: so many per player token in its window, and so many
// of all tokens together in theirs. A connect takes a place before its password is compared and gives
// it back unless the password was wrong.
class PasswordGuessBudget {
 public:
  struct Limits {
    std::int32_t PerSubject = 10;
    std::chrono::seconds SubjectWindow{600};
    std::int32_t InAll = 100;
    std::chrono::seconds AllWindow{60};
  };
  explicit PasswordGuessBudget(std::shared_ptr<const IWebClock> clock) : PasswordGuessBudget(std::move(clock), Limits{}) {}
  PasswordGuessBudget(std::shared_ptr<const IWebClock> clock, Limits limits);
  // False when the subject, or everyone, has spent the budget; `retryAfter` says until when.
  bool TryTake(const std::string& subject, std::chrono::seconds& retryAfter);
  void GiveBack(const std::string& subject);
  std::size_t TrackedSubjects() const;

 private:
  struct Window {
    std::chrono::steady_clock::time_point start;
    std::int32_t used = 0;
  };
  std::shared_ptr<const IWebClock> clock_;
  Limits limits_;
  mutable std::mutex mutex_;
  Window all_;
  std::unordered_map<std::string, Window> subjects_;
  std::chrono::steady_clock::time_point lastSweep_{};
};
}  // namespace GameEndpoints
namespace UsersEndpoints {
void MapUsersEndpoints(RouteGroup group);
}
namespace GamePlayersEndpoints {
void MapGamePlayersEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services);
// The "o" text of a date-time: seven fraction digits and the zone.
std::string RoundTripText(const struct DateTime& value);
}  // namespace GamePlayersEndpoints
namespace PlayersEndpoints {
void MapPlayersEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services);
// The host name cut before its first dot.
std::string ServerName(std::string hostName);
}  // namespace PlayersEndpoints
namespace SettingsEndpoints {
void MapSettingsEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services);
}
namespace SaveEndpoints {
void MapSaveEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services);
std::string GetPlayerSaveFileName(const class Core::Guid& userGuid);
bool IsZipArchive(std::string_view content) noexcept;
}  // namespace SaveEndpoints
namespace MetricsEndpoints {
void MapMetricsEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services);
}
namespace TerminalEndpoints {
void MapTerminalEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services);
// The log stream's body: the kept history as one piece, then one piece per logged line.
std::shared_ptr<IStreamingBody> CreateLogStream(std::shared_ptr<Relay::AdminPanelLogBuffer> buffer);
}

}  // namespace Halyard::Web
