/*
 * Turns configured levels, enrichers, filters and sinks into loggers and carries each event
 * through them. Configuration calls edit a private pipeline; createLogger copies it, and loggers
 * derived through forContext share that copy. A write checks the handle's precomputed threshold,
 * builds the event, adds the category, then runs enrichers, filters and sinks on the calling
 * thread. A mutex guards the process-wide logger only while it is copied or replaced.
 */
#include "server/core/logging/logger.hpp"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <mutex>

namespace Halyard::Core {

struct LogPipeline {
  struct SinkEntry {
    std::shared_ptr<ILogSink> sink;
    LogLevel minimum;
  };
  struct Override {
    std::string category;
    LogLevel level;
  };

  LogLevel minimum = LogLevel::Information;
  std::vector<Override> overrides;
  std::vector<LoggerConfiguration::Enricher> enrichers;
  std::vector<LoggerConfiguration::Filter> filters;
  std::vector<SinkEntry> sinks;

  // The lowest level a logger of this category can ever write.
  int effectiveMinimum(std::string_view category) const {
    // Without a sink nothing can be written, so the threshold lies one above Fatal and isEnabled
    // refuses Fatal too.
    if (sinks.empty()) return static_cast<int>(LogLevel::Fatal) + 1;
    LogLevel level = minimum;
    std::size_t matched = 0;
    for (const auto& o : overrides) {
      // The character after the prefix must be a dot, so "A.B" covers "A.B.C" but not "A.BC".
      const bool covers = category == o.category ||
                          (category.size() > o.category.size() && category.starts_with(o.category) &&
                           category[o.category.size()] == '.');
      // The longest covering category wins whatever the order of adding, and >= lets the later of
      // two equal ones win. With "A" at Warning and "A.B" at Debug, "A.B.C" gets Debug.
      if (covers && o.category.size() >= matched) {
        matched = o.category.size();
        level = o.level;
      }
    }
    LogLevel lowestSink = LogLevel::Fatal;
    for (const auto& s : sinks) lowestSink = std::min(lowestSink, s.minimum);
    // An event must pass the category level and at least one sink. With the level at Debug and
    // sinks at Warning and Error, the result is Warning, so Debug calls stop before any event is
    // built.
    return static_cast<int>(std::max(level, lowestSink));
  }

  void dispatch(LogEvent& event) const {
    for (const auto& enricher : enrichers) enricher(event);
    for (const auto& filter : filters) {
      if (filter(event)) return;
    }
    for (const auto& s : sinks) {
      if (event.level < s.minimum) continue;
      // Guarded per sink, so one that throws does not keep the event from the sinks after it. The
      // failure goes to standard error because logging it would lead back to the same sink.
      try {
        s.sink->emit(event);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "log sink failed: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "log sink failed\n");
      }
    }
  }
};

namespace {

std::mutex& globalMutex() {
  static std::mutex m;
  return m;
}

Logger& globalSlot() {
  static Logger logger;
  return logger;
}

std::int32_t localOffsetSeconds(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  return static_cast<std::int32_t>(tm.tm_gmtoff);
}

}  // namespace

Logger::Logger(std::shared_ptr<const LogPipeline> pipeline, std::string sourceContext)
    : pipeline_(std::move(pipeline)), sourceContext_(std::move(sourceContext)) {
  // Worked out once per handle, so overrides are not matched again for each event. Without a
  // pipeline the default, one above Fatal, stays.
  if (pipeline_) minimum_ = pipeline_->effectiveMinimum(sourceContext_);
}

Logger Logger::forContext(std::string_view sourceContext) const {
  // The new category replaces the old one: forContext("B") on a logger for "A" gives "B", not
  // "A.B".
  return Logger(pipeline_, std::string(sourceContext));
}

void Logger::write(LogLevel level, const std::exception* ex, std::string_view messageTemplate,
                   std::span<const LogValue> args) const {
  if (!pipeline_ || !isEnabled(level)) return;
  LogEvent event;
  event.timestamp = std::chrono::system_clock::now();
  event.utcOffsetSeconds = localOffsetSeconds(event.timestamp);
  event.level = level;
  event.messageTemplate = std::string(messageTemplate);
  event.properties = bindMessageTemplate(messageTemplate, args);
  if (ex) event.exception = describeException(*ex);
  write(std::move(event));
}

void Logger::write(LogEvent event) const {
  if (!pipeline_ || !isEnabled(event.level)) return;
  // Added before dispatch, so enrichers and filters can already see the category.
  if (!sourceContext_.empty()) event.addPropertyIfAbsent(std::string(kSourceContextProperty), sourceContext_);
  pipeline_->dispatch(event);
}

Logger Logger::global() {
  // The return value is copied under the lock, and the copy keeps its pipeline alive if setGlobal
  // replaces the logger meanwhile.
  std::lock_guard lock(globalMutex());
  return globalSlot();
}

void Logger::setGlobal(Logger logger) {
  std::lock_guard lock(globalMutex());
  globalSlot() = std::move(logger);
}

LoggerConfiguration::LoggerConfiguration() : pipeline_(std::make_unique<LogPipeline>()) {}
// Defined here because unique_ptr can delete LogPipeline only where that type is complete.
LoggerConfiguration::~LoggerConfiguration() = default;
LoggerConfiguration::LoggerConfiguration(LoggerConfiguration&&) noexcept = default;
LoggerConfiguration& LoggerConfiguration::operator=(LoggerConfiguration&&) noexcept = default;

LoggerConfiguration& LoggerConfiguration::minimumLevel(LogLevel level) {
  pipeline_->minimum = level;
  return *this;
}

LoggerConfiguration& LoggerConfiguration::overrideLevel(std::string category, LogLevel level) {
  pipeline_->overrides.push_back({std::move(category), level});
  return *this;
}

LoggerConfiguration& LoggerConfiguration::enrich(Enricher enricher) {
  pipeline_->enrichers.push_back(std::move(enricher));
  return *this;
}

LoggerConfiguration& LoggerConfiguration::exclude(Filter predicate) {
  pipeline_->filters.push_back(std::move(predicate));
  return *this;
}

LoggerConfiguration& LoggerConfiguration::writeTo(std::shared_ptr<ILogSink> sink, LogLevel restrictedToMinimumLevel) {
  pipeline_->sinks.push_back({std::move(sink), restrictedToMinimumLevel});
  return *this;
}

Logger LoggerConfiguration::createLogger() const {
  // Each logger gets its own frozen copy, so the configuration may go on being edited.
  return Logger(std::make_shared<const LogPipeline>(*pipeline_), std::string());
}

}  // namespace Halyard::Core
