/*
 * Collects server events in a bounded queue and delivers them to the master server in batches.
 * Player callbacks only enqueue; the thread begun by start runs the loop in run, which adds the
 * start event and heartbeats and drains the queue through SendPending and SendBatch. Each answer
 * decides whether a batch is finished with, goes back into the queue or ends reporting through a
 * ban. The order in stop matters: the thread is joined first, so that the final drain on the
 * caller's thread is the only sender and may use the loop's plain fields without a lock.
 */
#include "server/master/master_server_reporter.hpp"

#include <condition_variable>

#include <fmt/format.h>

#include "native/errors.hpp"
#include "server/core/periodic_timer.hpp"
#include "server/master/server_ban_handler.hpp"
#include "server/master/server_icon.hpp"
#include "server/master/telemetry_api.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/server_ban_state.hpp"
#include "server/relay/server_info_holder.hpp"

// "X.Y.Z+<short commit>", generated at configure time (server/master/CMakeLists.txt).
extern const char kHlyProductVersion[];

namespace Halyard::Master {

void TelemetryEventQueue::Enqueue(ServerTelemetryEventDto event) {
  std::lock_guard lock(mutex_);
  // With 500 events held, the 501st pushes out the oldest, so the size never passes the capacity.
  if (events_.size() >= kCapacity) events_.pop_front();
  events_.push_back(std::move(event));
}

void TelemetryEventQueue::Requeue(std::vector<ServerTelemetryEventDto> events) {
  std::lock_guard lock(mutex_);
  // Events queued while the batch was away stay behind it, which keeps the order of time. If 100
  // come back to a queue of 450, the 50 oldest of the returned batch are dropped.
  events_.insert(events_.begin(), std::make_move_iterator(events.begin()), std::make_move_iterator(events.end()));
  while (events_.size() > kCapacity) events_.pop_front();
}

// The events leave the queue before they are sent, so a caller whose send fails must hand them to
// Requeue or they are lost. An empty queue gives an empty batch, which ends the loop in
// SendPending.
std::vector<ServerTelemetryEventDto> TelemetryEventQueue::TakeBatch(std::size_t largest) {
  std::lock_guard lock(mutex_);
  // Keeps the end iterator inside the deque: asking for 100 when 30 wait takes 30.
  const std::size_t n = std::min(largest, events_.size());
  std::vector<ServerTelemetryEventDto> batch(std::make_move_iterator(events_.begin()),
                                             std::make_move_iterator(events_.begin() + static_cast<std::ptrdiff_t>(n)));
  events_.erase(events_.begin(), events_.begin() + static_cast<std::ptrdiff_t>(n));
  return batch;
}

std::size_t TelemetryEventQueue::Count() const {
  std::lock_guard lock(mutex_);
  return events_.size();
}

std::string MasterServerReporter::FormatVersion(std::string_view productVersion, std::optional<std::array<int, 3>> numeric) {
  // "1.4.2+abc" gives "1.4.2"; with no plus, find returns npos and substr keeps the whole text.
  // Blank text falls through to the numeric version.
  if (productVersion.find_first_not_of(" \t\r\n") != std::string_view::npos)
    return std::string(productVersion.substr(0, productVersion.find('+')));
  if (numeric) return fmt::format("{}.{}.{}", (*numeric)[0], (*numeric)[1], (*numeric)[2]);
  return {};
}

std::string MasterServerReporter::DisconnectReasonName(Relay::Transport::DisconnectReason reason) {
  // Indexed by the enum's numeric value, so the order of the names must follow the enum. A value
  // past the end is reported as its number, 12 as "12".
  static constexpr const char* kNames[] = {"ConnectionFailed",     "Timeout",          "HostUnreachable",
                                           "NetworkUnreachable",   "RemoteConnectionClose", "DisconnectPeerCalled",
                                           "ConnectionRejected",   "InvalidProtocol",  "UnknownHost",
                                           "Reconnect",            "PeerToPeerConnection", "PeerNotFound"};
  const auto value = static_cast<std::size_t>(reason);
  return value < std::size(kNames) ? kNames[value] : std::to_string(value);
}

// interval_ reads parts_, which is declared first in the class and is therefore already built.
MasterServerReporter::MasterServerReporter(MasterServerReporterParts parts)
    : parts_(std::move(parts)),
      version_(FormatVersion(kHlyProductVersion, std::nullopt)),
      interval_(parts_.InitialHeartbeatSeconds) {}

MasterServerReporter::~MasterServerReporter() {
  // Covers an owner that never called stop: destroying a thread that is still joinable would
  // terminate the process. No final event is sent on this path.
  own_.request_stop();
  if (thread_.joinable()) thread_.join();
}

bool MasterServerReporter::banned() const { return parts_.BanState && parts_.BanState->IsBanned(); }

std::int32_t MasterServerReporter::connectedPlayers() const {
  return parts_.Peers ? static_cast<std::int32_t>(parts_.Peers->ConnectedPeerCount()) : 0;
}

// Fills the fields all events share. The player count is a parameter because the join and leave
// callbacks bring their own count, while other events ask connectedPlayers.
ServerTelemetryEventDto MasterServerReporter::Build(std::string eventName, std::int32_t players) const {
  ServerTelemetryEventDto e;
  e.Event = std::move(eventName);
  e.Ts = std::chrono::system_clock::now();
  e.Game = parts_.Game.Game;
  e.ServerId = parts_.Identity->IdText();
  e.Players = static_cast<std::uint16_t>(players);
  std::optional<std::string> mode, region;
  if (parts_.ServerInfo) {
    mode = parts_.ServerInfo->TryGetMetadata("mode");
    region = parts_.ServerInfo->TryGetMetadata("region");
  }
  // A "mode" in the live metadata wins over the configured game mode; the region has no such
  // fallback and stays without a value.
  e.Gamemode = Option<NullableText>(mode ? mode : std::optional<std::string>(parts_.ListOptions.Gamemode));
  e.Region = Option<NullableText>(region);
  e.VarVersion = Option<NullableText>(version_);
  return e;
}

ServerTelemetryEventDto MasterServerReporter::BuildServerStarted() const {
  auto e = Build("server_started", connectedPlayers());
  e.Mods = Option<std::optional<std::vector<std::string>>>(parts_.ModIds ? parts_.ModIds() : std::vector<std::string>{});
  return e;
}

ServerTelemetryEventDto MasterServerReporter::BuildHeartbeat() const {
  auto e = Build("heartbeat", connectedPlayers());
  std::optional<std::string> hash;
  // Looking up the icon touches the disk, so it is skipped when the server is not listed. Without
  // a usable icon the listing is built with no hash.
  if (parts_.ListOptions.Enabled && parts_.Icon) {
    if (const auto icon = parts_.Icon->Current()) hash = icon->Hash;
  }
  e.Listing = Option<std::optional<TelemetryListingDto>>(parts_.Listing ? parts_.Listing->Current(hash) : std::nullopt);
  return e;
}

// Outside Full mode the field is still marked as set but carries no value, so the GUID never
// leaves the server.
Option<NullableText> MasterServerReporter::userField(const Core::Guid& user) const {
  Option<NullableText> field;
  field.IsSet = true;
  if (parts_.Mode == Relay::TelemetryMode::Full) field.Value.emplace(user.toString('D'));
  return field;
}

void MasterServerReporter::OnPlayerConnected(std::int32_t players, const Core::Guid& user) {
  if (banned()) return;
  auto e = Build("player_joined", players);
  e.UserGuid = userField(user);
  e.Reason = Option<NullableText>(std::nullopt);
  parts_.Queue->Enqueue(std::move(e));
}

void MasterServerReporter::OnPlayerDisconnected(std::int32_t players, const Core::Guid& user,
                                                Relay::Transport::DisconnectReason reason) {
  if (banned()) return;
  auto e = Build("player_left", players);
  e.UserGuid = userField(user);
  e.Reason = Option<NullableText>(DisconnectReasonName(reason));
  parts_.Queue->Enqueue(std::move(e));
}

void MasterServerReporter::start(std::stop_token cancel) {
  // Player events can be queued from here on, even before the thread has queued "server_started".
  if (parts_.Players) {
    parts_.Players->Subscribe([this](std::int32_t players, const Core::Guid& user) { OnPlayerConnected(players, user); },
                              [this](std::int32_t players, const Core::Guid& user, Relay::Transport::DisconnectReason r) {
                                OnPlayerDisconnected(players, user, r);
                              });
  }
  // Set before the cancellation check, so that stop still unsubscribes after a start that was
  // cancelled.
  started_ = true;
  if (cancel.stop_requested()) return;
  thread_ = std::thread([this] {
    try {
      // An exception leaving a thread's function would end the process. Cancellation is the normal
      // way out; anything else is kept in fault_ for stop to log after the join.
      run(own_.get_token());
    } catch (const OperationCanceledException&) {
    } catch (...) {
      fault_ = std::current_exception();
    }
  });
}

void MasterServerReporter::run(std::stop_token token) {
  // With the gate closed serverStartedQueued_ stays false, and stop then sends no "server_stopped"
  // either.
  if (!parts_.Allocation || !parts_.Allocation->Allocated) return;
  parts_.Queue->Enqueue(BuildServerStarted());
  serverStartedQueued_ = true;
  Core::PeriodicTimer timer(parts_.PassPeriod);
  const auto begun = std::chrono::steady_clock::now();
  // An offset from begun; zero makes the first heartbeat due on the first pass.
  std::chrono::steady_clock::duration due{0};
  try {
    for (;;) {
      if (banned()) break;
      if (std::chrono::steady_clock::now() - begun >= due) {
        parts_.Queue->Enqueue(BuildHeartbeat());
        // Counted from the previous due time, not from now, so late passes do not add up: a
        // heartbeat due at 60 s but queued at 61 s is still followed by one at 120 s. After a long
        // blocked send, overdue heartbeats are queued one per pass.
        due += std::chrono::seconds(interval_);
      }
      SendPending(token);
      // The result is not looked at, so a stop request can end this loop only by an exception,
      // which the handler below passes on after disposing the timer.
      timer.WaitForNextTick(token);
    }
  } catch (...) {
    timer.Dispose();
    throw;
  }
  timer.Dispose();
}

// Sends until the queue is empty, a batch fails or a ban arrives: 250 waiting events go as 100,
// 100 and 50. The ban is checked before each batch because the previous answer may have brought
// it.
void MasterServerReporter::SendPending(std::stop_token cancel) {
  while (!banned()) {
    auto batch = parts_.Queue->TakeBatch(kBatchSize);
    if (batch.empty()) return;
    if (!SendBatch(std::move(batch), cancel)) return;
  }
}

// True means the batch is finished with, whether accepted or dropped, and the next may follow.
// False ends this round: the batch was put back, or the server is banned.
bool MasterServerReporter::SendBatch(std::vector<ServerTelemetryEventDto> events, std::stop_token cancel) {
  UploadTelemetryEventsRequest request;
  request.Events = std::move(events);
  std::optional<UploadTelemetryEventsApiResponse> response;
  try {
    response.emplace(parts_.Telemetry->UploadTelemetryEventsAsync(&request, cancel));
  } catch (const OperationCanceledException& ex) {
    // Also done on cancellation, so that the final send in stop can still deliver a batch
    // interrupted by the shutdown.
    parts_.Queue->Requeue(std::move(*request.Events));
    // A cancellation this token did not ask for counts as a failed send and is logged as one.
    if (!cancel.stop_requested()) logSendFailure(ex.what());
    return false;
  } catch (const std::exception& ex) {
    parts_.Queue->Requeue(std::move(*request.Events));
    logSendFailure(ex.what());
    return false;
  }
  const int status = response->StatusCode();
  BannedHeartbeatResponse ban;
  // A 403 that carries no ban is handled as an ordinary rejection at the end of the method.
  if (status == 403 && response->TryForbidden(ban) && ban.Banned) {
    parts_.BanHandler->Apply(ban.AppealUrl, ban.Reason.IsSet ? ban.Reason.Value : std::nullopt);
    return false;
  }
  // These answers are treated as passing trouble: the batch returns to the front and is tried
  // again on a later pass.
  if (status == 408 || status == 429 || status >= 500) {
    parts_.Queue->Requeue(std::move(*request.Events));
    logSendFailure(fmt::format("HTTP {}", status));
    return false;
  }
  // Any 2xx counts as delivered, but only a 200 with a readable body can change the interval or
  // ask for the icon.
  if (status >= 200 && status <= 299) {
    UploadTelemetryEventsResponse ok;
    if (status == 200 && response->TryOk(ok)) {
      ApplyHeartbeatInterval(ok.NextHeartbeatIn);
      if (ok.IconRequested.IsSet && ok.IconRequested.Value.value_or(false) && parts_.Icon && parts_.IconUploader) {
        if (const auto icon = parts_.Icon->Current()) parts_.IconUploader->Request(*icon);
      }
    }
    // Lets the next outage be logged as a warning again.
    failureLogged_ = false;
    return true;
  }
  std::string body = response->RawContent();
  if (body.size() > 500) body = body.substr(0, 500) + "...";
  parts_.Logger.debug("The master server rejected {Count} telemetry events with {StatusCode}: {Reason}",
                      static_cast<std::int32_t>(request.Events->size()), status, std::string(body));
  // The rejected batch is dropped; put back, it would return to the front and be sent again ahead
  // of newer events.
  return true;
}

// The first failure of an outage is a warning and the following ones are debug lines, until a 2xx
// answer resets the flag.
void MasterServerReporter::logSendFailure(const std::string& reason) {
  if (!failureLogged_) {
    parts_.Logger.warning("Lost connection to the master server ({Reason}). Retrying.", std::string(reason));
    failureLogged_ = true;
  } else {
    parts_.Logger.debug("Telemetry send failed: {Reason}", std::string(reason));
  }
}

void MasterServerReporter::ApplyHeartbeatInterval(std::int32_t seconds) {
  // Zero or less is ignored, since the due time would then stop moving forward and every pass
  // would send a heartbeat. A new interval counts from the heartbeat already scheduled: going from
  // 60 to 30 s after the first one puts the next at 60 s, then 90 s.
  if (seconds <= 0 || seconds == interval_) return;
  parts_.Logger.debug("The master server asked for a heartbeat every {Seconds} s.", seconds);
  interval_ = seconds;
}

void MasterServerReporter::stop(std::stop_token /*cancel*/) {
  // Makes a second stop, or a stop without a start, do nothing.
  if (!started_.exchange(false)) return;
  if (parts_.Players) parts_.Players->Unsubscribe();
  own_.request_stop();
  if (thread_.joinable()) thread_.join();
  // An icon upload the master never answers would otherwise hold the exit for its whole time-out.
  if (parts_.IconUploader) parts_.IconUploader->Stop();
  if (fault_) {
    try {
      std::rethrow_exception(fault_);
    } catch (const std::exception& ex) {
      parts_.Logger.log(Core::LogLevel::Debug, &ex, "Telemetry reporter loop faulted during shutdown.");
    } catch (...) {
    }
    fault_ = nullptr;
  }
  // After a ban nothing more is reported, and a stop without a queued start would have no
  // counterpart.
  if (banned() || !serverStartedQueued_) return;
  // The final send has its own bound: a master server that never answers cannot hold up the exit.
  std::stop_source bound;
  std::mutex mutex;
  std::condition_variable_any done;
  bool finished = false;
  // Sleeps until the send is finished or the bound runs out, then cancels the send. The predicate
  // covers a send that ends before the wait begins, when the notification alone would be missed.
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!done.wait_for(lock, parts_.StopBound, [&] { return finished; })) bound.request_stop();
  });
  // Queued after the join, so it goes behind all that is left over; a full queue gives up its
  // oldest event, not this one. The bound covers the whole drain, not each batch.
  parts_.Queue->Enqueue(Build("server_stopped", connectedPlayers()));
  try {
    SendPending(bound.get_token());
  } catch (const std::exception& ex) {
    parts_.Logger.log(Core::LogLevel::Debug, &ex, "Telemetry reporter loop faulted during shutdown.");
  }
  {
    std::lock_guard lock(mutex);
    finished = true;
  }
  done.notify_all();
  // The watchdog uses this function's locals by reference, so it must end before they do.
  watchdog.join();
}

}  // namespace Halyard::Master
