/*
 * Turns the texts of a configuration section into typed save settings. BindSection passes the
 * settings other than the root path through bindKey, which fetches the text, runs a converter and
 * stores the result once that has succeeded. The parse functions for digits and time spans report
 * bad text as an empty optional; the converters turn that into exceptions, and bindKey wraps those
 * with the key's path. Time spans are built up as unsigned ticks and get their sign last.
 */
#include "server/game/module/save_options.hpp"

#include <charconv>
#include <exception>
#include <initializer_list>
#include <limits>
#include <memory>
#include <type_traits>
#include <utility>

#include "native/errors.hpp"
#include "server/core/host/service_provider.hpp"

namespace Halyard::Relay {
namespace {

using Core::Hosting::Configuration;
using Core::Hosting::ConfigurationSection;

// Written out by hand, as are the two helpers below, so the result does not depend on the process
// locale, and negative char values are harmless, which std::isspace does not promise.
bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }
bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }
char lowerAscii(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// Returns a view into the caller's buffer, so that buffer must outlive the result. Text made of
// white space alone comes back empty.
std::string_view trim(std::string_view text) noexcept {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  return text;
}

// Folds ASCII letters only; other bytes must match exactly.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lowerAscii(a[i]) != lowerAscii(b[i])) return false;
  }
  return true;
}

// A run of 1 to maxDigits decimal digits, no sign.
std::optional<std::uint64_t> parseDigits(std::string_view text, std::size_t maxDigits) noexcept {
  if (text.empty() || text.size() > maxDigits) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (!isDigit(c)) return std::nullopt;
    // Cannot overflow with the limits used in this file: the longest run allowed is 8 digits,
    // while 64 bits hold any 19-digit number.
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return value;
}

constexpr std::uint64_t kTicksPerSecond = 10'000'000;
constexpr std::uint64_t kTicksPerDay = 86'400 * kTicksPerSecond;
constexpr std::uint64_t kMaxDays = 10'675'199;  // the largest whole number of days that fits in the ticks

// "hh", "mm" or "ss" as 1 or 2 digits no greater than `max`.
std::optional<std::uint64_t> parseField(std::string_view text, std::uint64_t max) noexcept {
  const auto value = parseDigits(text, 2);
  if (!value || *value > max) return std::nullopt;
  return value;
}

// "ss" or "ss.fffffff" as ticks.
std::optional<std::uint64_t> parseSeconds(std::string_view text) noexcept {
  const std::size_t dot = text.find('.');
  const auto seconds = parseField(text.substr(0, dot), 59);
  if (!seconds) return std::nullopt;
  // Worked example: "5.25" gives 5 * 10,000,000 = 50,000,000 ticks here, and the fraction below
  // adds 2,500,000.
  std::uint64_t ticks = *seconds * kTicksPerSecond;
  if (dot != std::string_view::npos) {
    const std::string_view digits = text.substr(dot + 1);
    auto fraction = parseDigits(digits, 7);
    if (!fraction) return std::nullopt;
    // Scales the fraction to seven digits, since one tick is the seventh decimal place. "25" is
    // multiplied by 10 five times and becomes 2,500,000; without this, ".5" and ".0000005" would
    // be equal. A dot with nothing behind it has already failed in parseDigits.
    for (std::size_t i = digits.size(); i < 7; ++i) *fraction *= 10;
    ticks += *fraction;
  }
  return ticks;
}

// Accepts a number or a member name in any ASCII case. Numbers are checked against the underlying
// type and not against the member list, so "7" is a valid SaveFormatId while "300" overflows its 8
// bits.
template <class Enum>
Enum parseEnum(const std::string& text, std::string_view typeName,
               std::initializer_list<std::pair<std::string_view, Enum>> members) {
  using Underlying = std::underlying_type_t<Enum>;
  const std::string_view value = trim(text);
  if (!value.empty() && (isDigit(value.front()) || value.front() == '-' || value.front() == '+')) {
    // std::from_chars takes a leading minus but no plus, so the plus is removed first.
    std::string_view digits = value.front() == '+' ? value.substr(1) : value;
    std::int64_t number = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The whole text must be consumed. Something like "12abc" stops early, falls through to the
    // name lookup and ends in the FormatException.
    if (ec == std::errc() && end == digits.data() + digits.size() && !digits.empty()) {
      if (number < std::numeric_limits<Underlying>::min() || number > std::numeric_limits<Underlying>::max()) {
        throw OverflowException("Value was either too large or too small for a " + std::string(typeName) + ".");
      }
      return static_cast<Enum>(static_cast<Underlying>(number));
    }
    if (ec == std::errc::result_out_of_range) {
      throw OverflowException("Value was either too large or too small for a " + std::string(typeName) + ".");
    }
  }
  for (const auto& [name, member] : members) {
    if (equalsIgnoreCase(value, name)) return member;
  }
  throw FormatException("Requested value '" + text + "' was not found.");
}

TimeSpan convertTimeSpan(const std::string& text) {
  if (const auto value = parseTimeSpan(text)) return *value;
  throw FormatException("String '" + text + "' was not recognized as a valid TimeSpan.");
}

bool convertBoolean(const std::string& text) {
  if (const auto value = Core::Hosting::parseConfigBool(text)) return *value;
  throw FormatException("String '" + text + "' was not recognized as a valid Boolean.");
}

// Converts the key's text when it is present and not empty; a failed conversion is reported with the
// key's full path, the conversion error nested inside.
template <class T, class Convert>
void bindKey(const ConfigurationSection& section, std::string_view key, std::string_view typeName, T& target,
             Convert convert) {
  const auto text = section.get(key);
  // Tests the untrimmed text: an empty one keeps the target's value, but one of blanks goes on to
  // the converter and fails there.
  if (!text || text->empty()) return;
  try {
    target = convert(*text);
  } catch (const Exception&) {
    // Must stay inside the handler, because throw_with_nested captures the exception being
    // handled. The target is still unchanged at this point, as the assignment follows a successful
    // conversion.
    std::throw_with_nested(InvalidOperationException("Failed to convert configuration value '" + *text +
                                                     "' at '" + section.fullKey(key) + "' to type '" +
                                                     std::string(typeName) + "'."));
  }
}

}  // namespace

std::optional<TimeSpan> parseTimeSpan(std::string_view text) noexcept {
  text = trim(text);
  const bool negative = !text.empty() && text.front() == '-';
  if (negative) text.remove_prefix(1);

  std::string_view parts[4];
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    // A fifth part is refused before it is stored, which keeps the writes inside the array.
    if (count == 4) return std::nullopt;
    const std::size_t colon = text.find(':', start);
    parts[count++] = text.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }

  std::uint64_t days = 0;
  std::uint64_t ticks = 0;
  std::optional<std::uint64_t> value;
  // A lone number means days, not seconds or minutes: "5" is five days.
  if (count == 1) {
    value = parseDigits(parts[0], 8);
    if (!value) return std::nullopt;
    days = *value;
  } else {
    std::size_t next = 0;
    std::string_view hours = parts[0];
    // Days can be set off in two ways. With four parts they are the first part, as in
    // "1:02:03:04"; with two or three they may precede the hours with a dot, as in "1.02:03:04".
    // Here `next` is set to the index of the minutes.
    if (count == 4) {
      if (!(value = parseDigits(parts[0], 8))) return std::nullopt;
      days = *value;
      hours = parts[1];
      next = 2;
    } else {
      next = 1;
      if (const std::size_t dot = hours.find('.'); dot != std::string_view::npos) {
        if (!(value = parseDigits(hours.substr(0, dot), 8))) return std::nullopt;
        days = *value;
        hours = hours.substr(dot + 1);
      }
    }
    // Hours stop at 23 even when no days are given, so "24:00" is refused and a full day is
    // written "1" or "1.00:00".
    if (!(value = parseField(hours, 23))) return std::nullopt;
    ticks += *value * 3600 * kTicksPerSecond;
    if (!(value = parseField(parts[next], 59))) return std::nullopt;
    ticks += *value * 60 * kTicksPerSecond;
    if (next + 1 < count) {
      if (!(value = parseSeconds(parts[next + 1]))) return std::nullopt;
      ticks += *value;
    }
  }
  // Must come before the multiplication: eight digits allow 99,999,999 days, whose ticks would
  // wrap around in 64 bits.
  if (days > kMaxDays) return std::nullopt;
  ticks += days * kTicksPerDay;
  // The day limit alone is not enough, since the time of day may still push the sum past the
  // signed range: 10675199.02:48:05 fits, 10675199.03:00 does not. Once this check passes, the
  // negation below cannot overflow.
  if (ticks > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  const auto signedTicks = static_cast<std::int64_t>(ticks);
  return TimeSpan(negative ? -signedTicks : signedTicks);
}

void SaveOptions::BindSection(const ConfigurationSection& section, SaveOptions& options) {
  // Without the section the options stay as passed in, which for Bind means the defaults.
  if (!section.exists()) return;
  // The root path is taken as written, the empty text included.
  if (auto root = section.get("RootPath")) options.RootPath = std::move(*root);
  // Keys are bound one after another straight into `options`, so when one fails, those before it
  // have already been applied. Bind works on a local record, and its callers never see such a
  // partial result.
  bindKey(section, "Format", "SaveFormatId", options.Format, [](const std::string& text) {
    return parseEnum<SaveFormatId>(text, "SaveFormatId", {{"Json", SaveFormatId::Json}});
  });
  bindKey(section, "Compression", "CompressionLevel", options.Compression, [](const std::string& text) {
    return parseEnum<CompressionLevel>(text, "CompressionLevel",
                                       {{"Optimal", CompressionLevel::Optimal},
                                        {"Fastest", CompressionLevel::Fastest},
                                        {"NoCompression", CompressionLevel::NoCompression},
                                        {"SmallestSize", CompressionLevel::SmallestSize}});
  });
  bindKey(section, "AutosaveInterval", "TimeSpan", options.AutosaveInterval, convertTimeSpan);
  bindKey(section, "ShutdownDrainTimeout", "TimeSpan", options.ShutdownDrainTimeout, convertTimeSpan);
  bindKey(section, "SegmentBackups", "Boolean", options.SegmentBackups, convertBoolean);
}

SaveOptions SaveOptions::Bind(const Configuration& configuration) {
  SaveOptions options;
  BindSection(configuration.getSection("Save"), options);
  return options;
}

namespace ConfigurationExtensions {

void ConfigureSaveOptions(Core::Hosting::ServiceCollection& services, const Configuration& configuration) {
  // The configuration is captured by copy because the factory runs later, when the reference
  // parameter may no longer be valid.
  services.addSingleton<SaveOptions>([configuration](Core::Hosting::ServiceProvider&) {
    return std::make_shared<SaveOptions>(SaveOptions::Bind(configuration));
  });
}

}  // namespace ConfigurationExtensions

}  // namespace Halyard::Relay
