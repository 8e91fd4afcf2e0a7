// One structured log event as every sink receives it, and the message-template rules: literal text,
// "{{" and "}}" for braces, placeholders "{Name}", "{Name,alignment}", "{Name:format}" (an "@" or "$"
// before the name is accepted). Arguments bind to placeholders in order of appearance, or by index
// when every placeholder is a number; a placeholder without a value renders as written.
#pragma once

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/logging/log_level.hpp"
#include "server/core/logging/log_value.hpp"

namespace Halyard::Core {

struct LogProperty {
  std::string name;
  LogValue value;
  friend bool operator==(const LogProperty&, const LogProperty&) = default;
};

struct LogEvent {
  std::chrono::system_clock::time_point timestamp;
  std::int32_t utcOffsetSeconds = 0;  // local offset when the event was made
  LogLevel level = LogLevel::Information;
  std::string messageTemplate;
  std::vector<LogProperty> properties;  // template placeholders first, then enrichments
  std::optional<std::string> exception;  // full text of the attached error

  const LogValue* findProperty(std::string_view name) const noexcept;
  void addOrUpdateProperty(std::string name, LogValue value);
  void addPropertyIfAbsent(std::string name, LogValue value);

  // The logging category ("SourceContext") as bare text, if any.
  std::optional<std::string> sourceContext() const;

  void renderMessage(std::string& out, LogRenderStyle style) const;
  std::string renderMessage(LogRenderStyle style = LogRenderStyle::Display) const;
};

inline constexpr std::string_view kSourceContextProperty = "SourceContext";

// Binds `args` to the placeholders of `messageTemplate` (see above); extra arguments are dropped.
std::vector<LogProperty> bindMessageTemplate(std::string_view messageTemplate, std::span<const LogValue> args);

// Renders a message template against properties.
void renderMessageTemplate(std::string& out, std::string_view messageTemplate, std::span<const LogProperty> properties,
                           LogRenderStyle style);

// "Namespace::Type: message" of an error, with nested errors (std::nested_exception) after " ---> ".
std::string describeException(const std::exception& error);

}  // namespace Halyard::Core
