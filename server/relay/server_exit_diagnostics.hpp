// Records why the server process ended: one line per event appended to logs/last-exit.txt under the
// program's folder (start, shutdown signals, exceptions nothing caught, unobserved failures, the
// host's stop request, its fault or normal return, and the process exit with the last reason
// recorded before it). Records of earlier runs stay in the file; a file that cannot be written costs
// only the record and an error line.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/host/host_application_lifetime.hpp"
#include "server/core/host/posix_signal_registration.hpp"
#include "server/core/host/process_hooks.hpp"
#include "server/core/logging/logger.hpp"

namespace Halyard::Relay {

enum class ServerExitReason : std::uint8_t {
  NotRecorded = 0,
  UnhandledException = 1,
  UnobservedTaskException = 2,
  HostFaulted = 3,
  StopRequested = 4,
  Signal = 5,
  HostLoopReturned = 6,
};

std::string_view toString(ServerExitReason reason) noexcept;

class ServerExitDiagnostics {
 public:
  // `flushAndCloseLogging` runs after the process-exit record. `baseDirectory` defaults to the
  // program's folder.
  ServerExitDiagnostics(Core::Hosting::HostApplicationLifetime& lifetime, Core::Logger logger,
                        std::function<void()> flushAndCloseLogging = {},
                        std::optional<std::filesystem::path> baseDirectory = std::nullopt);
  ~ServerExitDiagnostics();
  ServerExitDiagnostics(const ServerExitDiagnostics&) = delete;
  ServerExitDiagnostics& operator=(const ServerExitDiagnostics&) = delete;

  void Record(ServerExitReason reason, std::string_view summary, std::optional<std::string> detail = std::nullopt);
  void RecordHostFaulted(const std::exception& error);
  // Raises ArgumentOutOfRangeException("reason", "Unhandled server exit reason") for other values.
  static std::string_view Describe(ServerExitReason reason);

  void RegisterSignal(int signal);
  // An abort (an exception escaping the hosted runtime ends in one) appends its record before the
  // process goes; the handler that was installed before runs afterwards.
  void InstallAbortRecord();

  void OnSignalHandler(Core::Hosting::PosixSignalContext& context);
  void OnUnhandledExceptionHandler(std::exception_ptr error);
  void OnUnobservedTaskExceptionHandler(std::exception_ptr error);
  void OnApplicationStoppingHandler();
  void OnProcessExitHandler(int exitCode);

  // Unsubscribes everything; waits for a stopping callback running on another thread.
  void Dispose();

  ServerExitReason LastReason() const noexcept { return lastReason_.load(); }
  const std::filesystem::path& FilePath() const noexcept { return path_; }

  // "2024-03-05 05:08:09Z".
  static std::string FormatUtc(std::chrono::system_clock::time_point when);
  // "[d.]hh:mm:ss[.fffffff]".
  static std::string FormatUptime(std::chrono::nanoseconds uptime);

 private:
  Core::Logger logger_;
  std::filesystem::path path_;
  std::mutex fileMutex_;
  std::chrono::system_clock::time_point startTime_;
  std::chrono::steady_clock::time_point startSteady_;
  std::atomic<ServerExitReason> lastReason_{ServerExitReason::NotRecorded};
  std::function<void()> flushAndCloseLogging_;
  std::vector<std::unique_ptr<Core::Hosting::PosixSignalRegistration>> signalRegistrations_;
  std::vector<std::unique_ptr<Core::Hosting::HostApplicationLifetime::Registration>> stoppingRegistrations_;
  Core::Hosting::ProcessHooks::Subscription unhandled_;
  Core::Hosting::ProcessHooks::Subscription unobserved_;
  Core::Hosting::ProcessHooks::Subscription processExit_;
  bool abortRecordInstalled_ = false;
};

}  // namespace Halyard::Relay
