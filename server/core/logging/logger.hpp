// The structured logger. A LoggerConfiguration builds an immutable pipeline (minimum level, level
// overrides by category, enrichers, exclusion filters, sinks each with its own minimum level);
// Logger is a cheap handle onto it, bound to an optional category ("SourceContext"). Calls below
// the handle's level return after one comparison; the arguments are converted only when the event
// is written. Sinks are called synchronously on the logging thread; a sink that throws loses that
// event, never the caller's work.
#pragma once

#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/core/logging/log_event.hpp"
#include "server/core/logging/log_level.hpp"
#include "server/core/logging/log_sink.hpp"
#include "server/core/logging/log_value.hpp"

namespace Halyard::Core {

struct LogPipeline;

class Logger {
 public:
  // A logger that writes nothing.
  Logger() = default;

  bool isEnabled(LogLevel level) const noexcept { return static_cast<int>(level) >= minimum_; }

  // A logger for a category: events carry "SourceContext" = `sourceContext`, and the level
  // overrides configured for that category (or a dotted prefix of it) apply.
  Logger forContext(std::string_view sourceContext) const;

  template <typename... Args>
  void verbose(std::string_view messageTemplate, Args&&... args) const {
    log(LogLevel::Verbose, nullptr, messageTemplate, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void debug(std::string_view messageTemplate, Args&&... args) const {
    log(LogLevel::Debug, nullptr, messageTemplate, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void information(std::string_view messageTemplate, Args&&... args) const {
    log(LogLevel::Information, nullptr, messageTemplate, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void warning(std::string_view messageTemplate, Args&&... args) const {
    log(LogLevel::Warning, nullptr, messageTemplate, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(std::string_view messageTemplate, Args&&... args) const {
    log(LogLevel::Error, nullptr, messageTemplate, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void fatal(std::string_view messageTemplate, Args&&... args) const {
    log(LogLevel::Fatal, nullptr, messageTemplate, std::forward<Args>(args)...);
  }
  // With an attached error, whose text ends up in the event's exception.
  template <typename... Args>
  void warning(const std::exception& ex, std::string_view messageTemplate, Args&&... args) const {
    log(LogLevel::Warning, &ex, messageTemplate, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void error(const std::exception& ex, std::string_view messageTemplate, Args&&... args) const {
    log(LogLevel::Error, &ex, messageTemplate, std::forward<Args>(args)...);
  }
  template <typename... Args>
  void fatal(const std::exception& ex, std::string_view messageTemplate, Args&&... args) const {
    log(LogLevel::Fatal, &ex, messageTemplate, std::forward<Args>(args)...);
  }

  template <typename... Args>
  void log(LogLevel level, const std::exception* ex, std::string_view messageTemplate, Args&&... args) const {
    if (!isEnabled(level)) return;
    if constexpr (sizeof...(Args) == 0) {
      write(level, ex, messageTemplate, {});
    } else {
      const LogValue values[] = {LogValue(std::forward<Args>(args))...};
      write(level, ex, messageTemplate, values);
    }
  }

  // Binds the arguments and hands the event to the pipeline.
  void write(LogLevel level, const std::exception* ex, std::string_view messageTemplate,
             std::span<const LogValue> args) const;
  // Enriches, filters and dispatches an event built elsewhere.
  void write(LogEvent event) const;

  // The process-wide logger (silent until one is installed).
  static Logger global();
  static void setGlobal(Logger logger);

 private:
  friend class LoggerConfiguration;
  explicit Logger(std::shared_ptr<const LogPipeline> pipeline, std::string sourceContext);

  std::shared_ptr<const LogPipeline> pipeline_;
  std::string sourceContext_;
  int minimum_ = static_cast<int>(LogLevel::Fatal) + 1;
};

class LoggerConfiguration {
 public:
  using Enricher = std::function<void(LogEvent&)>;
  using Filter = std::function<bool(const LogEvent&)>;

  LoggerConfiguration();
  ~LoggerConfiguration();
  LoggerConfiguration(LoggerConfiguration&&) noexcept;
  LoggerConfiguration& operator=(LoggerConfiguration&&) noexcept;

  // Default Information.
  LoggerConfiguration& minimumLevel(LogLevel level);
  // Minimum level for a category and every category below it ("A.B" covers "A.B" and "A.B.C").
  LoggerConfiguration& overrideLevel(std::string category, LogLevel level);
  // Enrichers run in the order added, before filters.
  LoggerConfiguration& enrich(Enricher enricher);
  // Drops every event for which the predicate holds.
  LoggerConfiguration& exclude(Filter predicate);
  LoggerConfiguration& writeTo(std::shared_ptr<ILogSink> sink, LogLevel restrictedToMinimumLevel = LogLevel::Verbose);

  Logger createLogger() const;

 private:
  std::unique_ptr<LogPipeline> pipeline_;
};

}  // namespace Halyard::Core
