/*
 * Appends a dated trail to logs/last-exit.txt so that the reason for a process's end can be read
 * afterwards. Process hooks, signal registrations and the host's stopping event each lead to a
 * handler that passes a reason to Record, which remembers it and writes the entry. The
 * process-exit handler closes the trail with the last remembered reason, the exit code and the
 * uptime. SIGABRT takes a separate path through static data prepared at construction, because its
 * handler can use neither the object nor its mutex.
 */
#include "server/relay/server_exit_diagnostics.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>

#include "native/errors.hpp"
#include "server/core/logging/log_event.hpp"

namespace Halyard::Relay {
namespace {

// Rethrowing is the way to look inside an exception_ptr. A null pointer also yields no text, and
// Record then leaves out the detail line.
std::optional<std::string> exceptionText(std::exception_ptr error) {
  if (!error) return std::nullopt;
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return Core::describeException(e);
  } catch (...) {
    return std::nullopt;  // a thrown object that is not an exception has no text
  }
}

// The requesting thread's frames, for finding out who asked the host to stop.
std::string currentStackTrace() {
  // At most 64 frames are captured, so the outermost callers of a deeper stack are missing.
  void* frames[64];
  const int count = ::backtrace(frames, 64);
  char** symbols = ::backtrace_symbols(frames, count);
  std::string text;
  for (int i = 1; i < count; ++i) {  // frame 0 is this function
    if (!text.empty()) text.push_back('\n');
    text += "   at ";
    // backtrace_symbols returns null when it cannot allocate; each frame then still gets a line,
    // with a question mark.
    text += symbols ? symbols[i] : "?";
  }
  // The strings live in the same allocation as the array, so this one call frees them all.
  std::free(symbols);
  return text;
}

// What the abort handler needs, prepared beforehand: it may only make async-signal-safe calls.
struct AbortRecord {
  // A fixed buffer, since the handler must not allocate or read a std::string that may be
  // changing.
  char path[4096] = {};
  struct sigaction previous = {};
  // True only while path and previous are complete. The handler swaps it to false, so the record
  // is written at most once per arming.
  std::atomic<bool> armed{false};
};
// Global because a plain signal handler receives only the signal number, no object pointer.
AbortRecord gAbortRecord;

// "2024-03-05 05:08:09Z" without the C library's time conversion (not async-signal-safe).
std::size_t formatUtcSignalSafe(std::time_t t, char* out) {
  long long days = t / 86400;
  long long secs = t % 86400;
  // Division truncates toward zero, so times before 1970 need this correction: t = -1 gives day 0
  // and second -1, which become day -1 and second 86399, that is 23:59:59.
  if (secs < 0) {
    secs += 86400;
    --days;
  }
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  days += 719468;
  // The shifted count starts at 0000-03-01, and 146097 days make one 400-year cycle. For
  // 2024-03-05 the day number 19787 becomes 739255, which is era 5 and day 8770 within it. The
  // adjustment for negative days makes the division round down.
  const long long era = (days >= 0 ? days : days - 146096) / 146097;
  const long long doe = days - era * 146097;
  // Takes out the leap days before dividing by 365: (8770 - 6) / 365 gives year 24 of the era, and
  // the next line gives day 4 of that year.
  const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, which puts the leap day at the end of the year. Day 4 gives
  // month index 0, hence day 5 of month 3.
  const long long mp = (5 * doy + 2) / 153;
  const long long day = doy - (153 * mp + 2) / 5 + 1;
  const long long month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next civil year.
  // Here it is 24 + 5 * 400 = 2024.
  const long long year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  const long long fields[] = {year, month, day, secs / 3600, secs / 60 % 60, secs % 60};
  const char separators[] = {'-', '-', ' ', ':', ':', 'Z'};
  std::size_t n = 0;
  for (int i = 0; i < 6; ++i) {
    const int width = i == 0 ? 4 : 2;
    // Emits digits from the highest down by dividing d times by ten. The whole result is 20
    // characters with no terminating zero, so the caller's buffer must hold at least that many.
    for (int d = width - 1; d >= 0; --d) {
      long long v = fields[i];
      for (int k = 0; k < d; ++k) v /= 10;
      out[n++] = static_cast<char>('0' + v % 10);
    }
    out[n++] = separators[i];
  }
  return n;
}

// Writes the prepared record, then restores the earlier disposition and raises the signal again.
// The signal is blocked while its handler runs, so the raised one is delivered after the return,
// under the restored disposition.
void onAbortSignal(int signal) {
  if (gAbortRecord.armed.exchange(false)) {
    const int saved = errno;
    // Holds the 20 characters of time plus the 94 of the fixed text; lengthening the text must
    // keep the sum within 160.
    char line[160];
    std::size_t n = formatUtcSignalSafe(::time(nullptr), line);
    const char text[] = " [UnhandledException] process aborted (SIGABRT)\n"
                        "an unhandled exception terminated the process\n";
    for (const char c : std::string_view(text, sizeof text - 1)) line[n++] = c;
    // Opens the file directly, without the mutex that Record takes, since locking is not
    // async-signal-safe. The directory must exist already, which InstallAbortRecord sees to.
    const int fd = ::open(gAbortRecord.path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0) {
      [[maybe_unused]] const auto written = ::write(fd, line, n);
      ::close(fd);
    }
    errno = saved;
  }
  // The earlier disposition ends the process as it would have without this record.
  ::sigaction(signal, &gAbortRecord.previous, nullptr);
  ::raise(signal);
}

// Writes the last two decimal digits, so 7 becomes "07". The value must not be negative.
void append2(std::string& out, long value) {
  out.push_back(static_cast<char>('0' + value / 10 % 10));
  out.push_back(static_cast<char>('0' + value % 10));
}

}  // namespace

std::string_view toString(ServerExitReason reason) noexcept {
  switch (reason) {
    case ServerExitReason::NotRecorded: return "NotRecorded";
    case ServerExitReason::UnhandledException: return "UnhandledException";
    case ServerExitReason::UnobservedTaskException: return "UnobservedTaskException";
    case ServerExitReason::HostFaulted: return "HostFaulted";
    case ServerExitReason::StopRequested: return "StopRequested";
    case ServerExitReason::Signal: return "Signal";
    case ServerExitReason::HostLoopReturned: return "HostLoopReturned";
  }
  // Reached only by a value outside the enum. This function is noexcept and falls back, where
  // Describe throws for the same input.
  return "NotRecorded";
}

std::string_view ServerExitDiagnostics::Describe(ServerExitReason reason) {
  switch (reason) {
    case ServerExitReason::NotRecorded:
      return "nothing recorded a reason, so the process died outside managed code (access violation, stack "
             "overflow, external kill) or through a path with no diagnostics";
    case ServerExitReason::UnhandledException: return "an unhandled exception terminated the process";
    case ServerExitReason::UnobservedTaskException: return "a faulted task went unobserved";
    case ServerExitReason::HostFaulted: return "the host loop threw";
    case ServerExitReason::StopRequested: return "something asked the host to stop";
    case ServerExitReason::Signal: return "the process received a shutdown signal";
    case ServerExitReason::HostLoopReturned: return "the host loop returned on its own";
  }
  throw ArgumentOutOfRangeException("reason", "Unhandled server exit reason");
}

std::string ServerExitDiagnostics::FormatUtc(std::chrono::system_clock::time_point when) {
  // Flooring drops the fraction downward even before 1970, so the printed second is the one that
  // had begun.
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

std::string ServerExitDiagnostics::FormatUptime(std::chrono::nanoseconds uptime) {
  using namespace std::chrono;
  std::string out;
  if (uptime < nanoseconds::zero()) {
    out.push_back('-');
    uptime = -uptime;
  }
  // Anything under 100 ns is lost. An uptime of 93784.5 s gives 1 day, 02:03:04 and a fraction of
  // 5,000,000 ticks, printed as "1.02:03:04.5000000". Without whole days or a fraction, those
  // parts are left out.
  const long long ticks = uptime.count() / 100;  // 100 ns units
  const long long totalSeconds = ticks / 10'000'000;
  const long long fraction = ticks % 10'000'000;
  const long long days = totalSeconds / 86400;
  if (days > 0) out += std::to_string(days) + ".";
  append2(out, static_cast<long>(totalSeconds / 3600 % 24));
  out.push_back(':');
  append2(out, static_cast<long>(totalSeconds / 60 % 60));
  out.push_back(':');
  append2(out, static_cast<long>(totalSeconds % 60));
  if (fraction != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%07lld", fraction);
    out += digits;
  }
  return out;
}

ServerExitDiagnostics::ServerExitDiagnostics(Core::Hosting::HostApplicationLifetime& lifetime, Core::Logger logger,
                                             std::function<void()> flushAndCloseLogging,
                                             std::optional<std::filesystem::path> baseDirectory)
    : logger_(std::move(logger)),
      path_(baseDirectory.value_or(Core::Hosting::programDirectory()) / "logs" / "last-exit.txt"),
      startTime_(std::chrono::system_clock::now()),
      startSteady_(std::chrono::steady_clock::now()),
      flushAndCloseLogging_(std::move(flushAndCloseLogging)) {
  using Core::Hosting::ProcessHooks;
  // The callbacks hold a raw `this`, so their registrations are kept as members and released in
  // Dispose.
  unhandled_ = ProcessHooks::onUnhandledException([this](std::exception_ptr e) { OnUnhandledExceptionHandler(e); });
  unobserved_ = ProcessHooks::onUnobservedFailure([this](std::exception_ptr e) { OnUnobservedTaskExceptionHandler(e); });
  processExit_ = ProcessHooks::onProcessExit([this](int code) { OnProcessExitHandler(code); });
  stoppingRegistrations_.push_back(std::make_unique<Core::Hosting::HostApplicationLifetime::Registration>(
      lifetime.applicationStopping(), [this] { OnApplicationStoppingHandler(); }));
  for (const int signal : {SIGINT, SIGTERM, SIGQUIT, SIGHUP}) RegisterSignal(signal);
  InstallAbortRecord();
  // Written after the hooks are in place. If this stays the last entry, none of the later paths
  // managed to record anything for the run.
  Record(ServerExitReason::NotRecorded, "server started", "pid " + std::to_string(::getpid()));
}

ServerExitDiagnostics::~ServerExitDiagnostics() { Dispose(); }

void ServerExitDiagnostics::InstallAbortRecord() {
  const std::string path = path_.string();
  // A path that does not fit with its terminating zero leaves the process without an abort record;
  // the other hooks still work.
  if (path.size() >= sizeof gAbortRecord.path) return;
  std::error_code ec;
  std::filesystem::create_directories(path_.parent_path(), ec);
  // Disarmed while the path is rewritten, so an abort in between does not open a half-copied path.
  gAbortRecord.armed = false;
  std::memcpy(gAbortRecord.path, path.c_str(), path.size() + 1);
  struct sigaction action = {};
  action.sa_handler = &onAbortSignal;
  sigemptyset(&action.sa_mask);
  struct sigaction previous = {};
  if (::sigaction(SIGABRT, &action, &previous) != 0) return;
  // A second instance keeps the disposition the first one found.
  if (previous.sa_handler != &onAbortSignal) gAbortRecord.previous = previous;
  // Armed last, once both the path and the earlier disposition are stored.
  gAbortRecord.armed = true;
  abortRecordInstalled_ = true;
}

void ServerExitDiagnostics::Dispose() {
  if (abortRecordInstalled_) {
    abortRecordInstalled_ = false;
    gAbortRecord.armed = false;
    ::sigaction(SIGABRT, &gAbortRecord.previous, nullptr);
  }
  unhandled_.reset();
  unobserved_.reset();
  processExit_.reset();
  stoppingRegistrations_.clear();
  signalRegistrations_.clear();
}

void ServerExitDiagnostics::RegisterSignal(int signal) {
  // A signal that cannot be registered costs only its own entry; the constructor goes on with the
  // remaining ones.
  try {
    signalRegistrations_.push_back(Core::Hosting::PosixSignalRegistration::create(
        signal, [this](Core::Hosting::PosixSignalContext& context) { OnSignalHandler(context); }));
  } catch (const std::exception&) {
    logger_.debug("Signal {Signal} cannot be watched on this platform", Core::Hosting::signalName(signal));
  }
}

void ServerExitDiagnostics::Record(ServerExitReason reason, std::string_view summary,
                                   std::optional<std::string> detail) {
  // NotRecorded never replaces a known reason, so the start entry and the final entry cannot erase
  // one.
  if (reason != ServerExitReason::NotRecorded) lastReason_ = reason;
  std::string text = FormatUtc(std::chrono::system_clock::now());
  text += " [";
  text += toString(reason);
  text += "] ";
  text += summary;
  text.push_back('\n');
  if (detail) {
    text += *detail;
    text.push_back('\n');
  }
  // Entries can come from different threads. The text is built before locking, and the lock keeps
  // each entry whole in the file.
  std::lock_guard lock(fileMutex_);
  try {
    std::filesystem::create_directories(path_.parent_path());
    std::ofstream out(path_, std::ios::binary | std::ios::app);
    // The exceptions stay inside this try: a failed write is logged, and the shutdown or crash
    // handling that called Record continues.
    if (!out) throw IOException("Cannot open " + path_.string() + " for appending.");
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    // Flushing pushes the buffered text out, so the check below also sees a write that failed
    // late.
    out.flush();
    if (!out) throw IOException("Cannot append to " + path_.string() + ".");
  } catch (const std::exception& e) {
    logger_.error(e, "Could not write the exit marker to {Path}", path_.string());
  }
}

void ServerExitDiagnostics::RecordHostFaulted(const std::exception& error) {
  Record(ServerExitReason::HostFaulted, "the host loop threw", Core::describeException(error));
}

void ServerExitDiagnostics::OnSignalHandler(Core::Hosting::PosixSignalContext& context) {
  // The signal keeps its own handling: the console lifetime decides whether it stops the host.
  Record(ServerExitReason::Signal, "signal " + std::string(Core::Hosting::signalName(context.signal)));
}

void ServerExitDiagnostics::OnUnhandledExceptionHandler(std::exception_ptr error) {
  const auto text = exceptionText(error);
  try {
    // The rethrow selects the logger overload with the exception's details; a null or foreign
    // error gets the plain message.
    if (error) std::rethrow_exception(error);
    logger_.fatal("Unhandled exception, the process is terminating");
  } catch (const std::exception& e) {
    logger_.fatal(e, "Unhandled exception, the process is terminating");
  } catch (...) {
    logger_.fatal("Unhandled exception, the process is terminating");
  }
  Record(ServerExitReason::UnhandledException, "unhandled exception", text);
}

void ServerExitDiagnostics::OnUnobservedTaskExceptionHandler(std::exception_ptr error) {
  const auto text = exceptionText(error);
  try {
    if (error) std::rethrow_exception(error);
    logger_.error("A faulted task went unobserved");
  } catch (const std::exception& e) {
    logger_.error(e, "A faulted task went unobserved");
  } catch (...) {
    logger_.error("A faulted task went unobserved");
  }
  Record(ServerExitReason::UnobservedTaskException, "unobserved task exception", text);
}

void ServerExitDiagnostics::OnApplicationStoppingHandler() {
  // The call stack goes in as the detail, to show what asked for the stop.
  Record(ServerExitReason::StopRequested, "host stop requested", currentStackTrace());
}

void ServerExitDiagnostics::OnProcessExitHandler(int exitCode) {
  // Taken from the steady clock, so adjusting the system time during the run does not distort it.
  const auto uptime = std::chrono::steady_clock::now() - startSteady_;
  // One copy serves both the log line and the file entry, so they agree even if another handler
  // records in between.
  const ServerExitReason reason = lastReason_;
  const std::string uptimeText = FormatUptime(uptime);
  logger_.information("Process exiting with code {ExitCode} after {Uptime}, recorded reason {Reason}: {Explanation}",
                      exitCode, uptimeText, toString(reason),
                      Describe(reason));
  Record(reason, "process exit, code " + std::to_string(exitCode) + ", uptime " + uptimeText,
         std::string(Describe(reason)));
  // Must stay last, because Record may still log a failed write.
  if (flushAndCloseLogging_) flushAndCloseLogging_();
}

}  // namespace Halyard::Relay
