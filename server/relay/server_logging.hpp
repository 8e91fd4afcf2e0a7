// The server's logging pipeline: console lines, the rolling file logs/server-.log under the
// program's folder, the administration panel's buffer of recent entries, a per-process
// "server_uuid" on every event, and quieter levels for chatty framework categories.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "server/core/guid.hpp"
#include "server/core/host/configuration.hpp"
#include "server/core/logging/logger.hpp"
#include "server/core/logging/rolling_file_sink.hpp"
#include "server/core/subscriber_map.hpp"

namespace Halyard::Core::Hosting {
class ServiceCollection;
}

namespace Halyard::Relay {

// Categories whose levels the pipeline raises: the web host's and the HTTP client's framework-level
// lines, and the master-server API clients.
inline constexpr std::string_view kHttpServerLogCategory = "Halyard.Http.Server";
inline constexpr std::string_view kHttpClientLogCategory = "Halyard.Http.Client";
inline constexpr std::string_view kMasterApiLogCategory = "Halyard.Relay.Server.MasterApi";
inline constexpr std::string_view kRelayServerLogCategory = "RelayServer";

// Adds "server_uuid" (one random GUID per process) to events that do not carry one.
class SessionInfoEnricher {
 public:
  static const Core::Guid& SessionId();
  void operator()(Core::LogEvent& event) const;
};

// One line of the administration panel's log view: immutable, small, its texts cut at 8,192
// UTF-16 code units.
struct LogEntry {
  std::chrono::system_clock::time_point Timestamp;
  std::int32_t UtcOffsetSeconds = 0;
  std::string Level;  // "DBG", "INF", "WRN", "ERR" or "FTL"
  std::string Message;
  std::optional<std::string> Exception;
  std::optional<std::string> SourceContext;

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
  std::string ToString() const;
};

// One entry as the ring and the live feed hold it: immutable and shared, so a subscriber's channel
// takes a reference, not a copy of the texts.
using LogEntryRef = std::shared_ptr<const LogEntry>;

// The administration panel's recent log lines and live feed: a sink of the logger. Emit renders the
// entry once, claims a ring slot by one atomic increment and publishes the entry by one atomic
// exchange, then offers the same value to every subscriber's bounded channel. No lock of its own
// on the logging path and no spinning on another logging thread: only a history reader that is
// copying the very slot being replaced is waited for. With no subscriber no shared state is touched
// but the count and the slot.
class AdminPanelLogBuffer final : public Core::ILogSink {
 public:
  static constexpr std::int32_t kDefaultHistoryCapacity = 1000;
  static constexpr std::int32_t kDefaultSubscriberChannelCapacity = 1024;
  static constexpr std::size_t kMaxTextLength = 8192;

  explicit AdminPanelLogBuffer(std::int32_t historyCapacity = kDefaultHistoryCapacity,
                               std::int32_t subscriberChannelCapacity = kDefaultSubscriberChannelCapacity);
  ~AdminPanelLogBuffer() override;
  AdminPanelLogBuffer(const AdminPanelLogBuffer&) = delete;
  AdminPanelLogBuffer& operator=(const AdminPanelLogBuffer&) = delete;

  void emit(const Core::LogEvent& event) override;
  // Oldest first; a slot counted but not yet filled (a racing Emit or Clear) is left out.
  std::vector<LogEntry> GetHistory() const;
  Core::Subscription<LogEntryRef> Subscribe();
  void Unsubscribe(const Core::Guid& id);
  std::size_t SubscriberCount() const noexcept { return subscriberCount_.load(std::memory_order_relaxed); }
  void Clear();

  std::size_t Capacity() const noexcept { return static_cast<std::size_t>(capacity_); }

  static LogEntry ToEntry(const Core::LogEvent& event);
  static std::string_view ShortLevel(Core::LogLevel level) noexcept;
  // Longer than 8,192 UTF-16 code units: the first 8,192 and "… [truncated]".
  static std::string Truncate(std::string text);

 private:
  // An immutable entry that holds the ring's own reference to itself; whoever exchanges it out of
  // its slot drops that reference once no history reader is copying the slot.
  struct Node;
  // Logging threads write neighbouring slots at once: one cache line per slot, and the count on a
  // line of its own, away from the fields every Emit only reads.
  static constexpr std::size_t kLine = 64;
  struct alignas(kLine) Slot {
    std::atomic<Node*> entry{nullptr};
    std::atomic<std::uint32_t> readers{0};  // history readers taking a reference from this slot
  };
  static void retire(Slot& slot, Node* node) noexcept;
  const std::int32_t capacity_;
  std::unique_ptr<Slot[]> slots_;
  alignas(kLine) std::atomic<std::int64_t> count_{0};
  alignas(kLine) Core::SubscriberMap<LogEntryRef> subscribers_;
  // How many subscribers there are, so that an Emit with none never touches the map's shared
  // pointer, whose load every logging thread would contend on. Subscribing and unsubscribing are
  // rare and take the small lock.
  std::mutex subscribedMutex_;
  std::unordered_set<Core::Guid> subscribed_;
  std::atomic<std::size_t> subscriberCount_{0};
  void forget(const Core::Guid& id);
};

// What the wiring built, for flushing and closing at exit.
struct ServerLogging {
  Core::Logger Root;
  std::shared_ptr<Core::RollingFileSink> File;
  std::shared_ptr<AdminPanelLogBuffer> AdminBuffer;

  void FlushAndClose() const {
    if (File) File->close();
  }
};

struct ServerLoggingOptions {
  std::filesystem::path baseDirectory;  // empty: the program's folder
  std::FILE* console = stdout;          // null: no console sink
  Core::RollingFileSinkOptions file;    // path left empty: <base>/logs/server-.log
  std::shared_ptr<Core::ILogSink> extra;  // one more sink (tests collect the events)
  // What reaches `extra`; the console, the file and the panel stay at Information.
  Core::LogLevel minimumLevel = Core::LogLevel::Information;
};

namespace ConfigurationExtensions {

// Builds the pipeline, installs it as the process-wide logger and registers ServerLogging,
// AdminPanelLogBuffer and the plain Core::Logger (category "RelayServer") with the services.
ServerLogging ConfigureOpenTelemetry(Core::Hosting::ServiceCollection& services,
                                     const Core::Hosting::Configuration& configuration,
                                     ServerLoggingOptions options = {});

}  // namespace ConfigurationExtensions

}  // namespace Halyard::Relay
