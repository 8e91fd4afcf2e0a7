/*
 * Parses a line layout into tokens once, at construction, and replays them for each event.
 * Built-in names get their own token kind; other brace groups keep their raw text and go through
 * renderMessageTemplate, so a name without a property appears as written. Rendering appends to the
 * caller's string and leaves the tokens unchanged, so threads can share one template if each
 * brings its own string.
 */
#include "server/core/logging/log_output_template.hpp"

#include <chrono>
#include <ctime>

namespace Halyard::Core {
namespace {

// Pads with zeros up to width but never cuts, so 2024 with width 2 still prints 2024. Digits are
// produced lowest first, then copied out in reverse. The value must not be negative.
void appendDigits(std::string& out, long value, int width) {
  char buf[16];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0 && n < 16);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

// The subset of date format letters the server's line layouts use.
void renderTimestamp(std::string& out, const LogEvent& event, std::string_view format) {
  using namespace std::chrono;
  const auto sinceEpoch = event.timestamp.time_since_epoch();
  const auto secs = duration_cast<seconds>(sinceEpoch);
  long millis = static_cast<long>(duration_cast<milliseconds>(sinceEpoch - secs).count());
  // Shifting by the event's own offset lets gmtime_r produce its local time, whatever time zone
  // the process has.
  std::time_t local = static_cast<std::time_t>(secs.count()) + event.utcOffsetSeconds;
  // duration_cast truncates toward zero, so times before 1970 leave a negative remainder: -0.25 s
  // gives second 0 and -250 ms, corrected here to second -1 and 750 ms.
  if (millis < 0) {
    millis += 1000;
    --local;
  }
  std::tm tm{};
  gmtime_r(&local, &tm);
  if (format.empty()) format = "yyyy-MM-dd HH:mm:ss.fff zzz";
  std::size_t i = 0;
  while (i < format.size()) {
    const char c = format[i];
    // Length of the run of equal letters, which becomes the minimum width of the field.
    std::size_t n = 1;
    while (i + n < format.size() && format[i + n] == c) ++n;
    switch (c) {
      case 'y': appendDigits(out, tm.tm_year + 1900, static_cast<int>(n)); break;
      case 'M': appendDigits(out, tm.tm_mon + 1, static_cast<int>(n)); break;
      case 'd': appendDigits(out, tm.tm_mday, static_cast<int>(n)); break;
      case 'H': appendDigits(out, tm.tm_hour, static_cast<int>(n)); break;
      case 'm': appendDigits(out, tm.tm_min, static_cast<int>(n)); break;
      case 's': appendDigits(out, tm.tm_sec, static_cast<int>(n)); break;
      case 'f': {
        long fraction = millis;
        int digits = static_cast<int>(n > 3 ? 3 : n);
        // Drops digits instead of rounding: 987 ms prints 98 for "ff". Past three digits zeros are
        // added, so "ffff" prints 9870.
        for (int k = digits; k < 3; ++k) fraction /= 10;
        appendDigits(out, fraction, digits);
        for (std::size_t k = 3; k < n; ++k) out.push_back('0');
        break;
      }
      case 'z': {
        const int offset = event.utcOffsetSeconds;
        const int magnitude = offset < 0 ? -offset : offset;
        out.push_back(offset < 0 ? '-' : '+');
        // An offset of 19800 s prints "+5" for "z", "+05" for "zz" and "+05:30" for "zzz".
        appendDigits(out, magnitude / 3600, n >= 2 ? 2 : 1);
        if (n >= 3) {
          out.push_back(':');
          appendDigits(out, (magnitude / 60) % 60, 2);
        }
        break;
      }
      default: out.append(n, c); break;
    }
    i += n;
  }
}

}  // namespace

LogOutputTemplate::LogOutputTemplate(std::string_view text) {
  std::size_t i = 0;
  std::string literal;
  auto flush = [&] {
    // Pending text must become a token before the placeholder that follows it, or the order of the
    // line would change. The clear() afterwards is needed because a moved-from string has
    // unspecified content.
    if (!literal.empty()) tokens_.push_back({Part::Text, std::move(literal), {}});
    literal.clear();
  };
  while (i < text.size()) {
    if (text[i] == '{' && i + 1 < text.size() && text[i + 1] == '{') {
      literal.push_back('{');
      i += 2;
      continue;
    }
    if (text[i] == '}' && i + 1 < text.size() && text[i + 1] == '}') {
      literal.push_back('}');
      i += 2;
      continue;
    }
    // A '{' that is never closed gives npos here, as does every other character, and is copied as
    // text.
    const std::size_t close = text[i] == '{' ? text.find('}', i) : std::string_view::npos;
    if (close == std::string_view::npos) {
      literal.push_back(text[i++]);
      continue;
    }
    std::string_view inner = text.substr(i + 1, close - i - 1);
    std::string_view format;
    if (const auto colon = inner.find(':'); colon != std::string_view::npos) {
      format = inner.substr(colon + 1);
      inner = inner.substr(0, colon);
    }
    flush();
    Part part = Part::Property;
    if (inner == "Timestamp") part = Part::Timestamp;
    else if (inner == "Level") part = Part::Level;
    else if (inner == "Message") part = Part::Message;
    else if (inner == "NewLine") part = Part::NewLine;
    else if (inner == "Exception") part = Part::Exception;
    // A Property keeps its braces because renderMessageTemplate parses it again. Built-in names
    // must match everything before the colon, so "{Level,5}" is looked up as a property.
    tokens_.push_back({part, std::string(part == Part::Property ? text.substr(i, close + 1 - i) : inner),
                       std::string(format)});
    i = close + 1;
  }
  flush();
}

void LogOutputTemplate::render(std::string& out, const LogEvent& event) const {
  for (const auto& token : tokens_) {
    switch (token.part) {
      case Part::Text: out.append(token.text); break;
      case Part::Timestamp: renderTimestamp(out, event, token.format); break;
      case Part::Level: {
        if (token.format == "u3" || token.format == "w3") {
          std::string_view shortName = levelShortName(event.level);
          for (const char c : shortName) {
            // The shift works because the short names hold only the letters A to Z: "INF" becomes
            // "inf".
            out.push_back(token.format == "w3" ? static_cast<char>(c - 'A' + 'a') : c);
          }
        } else {
          out.append(levelName(event.level));
        }
        break;
      }
      case Part::Message: {
        // The layouts use ":lj": text bare, other values as JSON literals. Without "l", values display
        // as they do in the administration log.
        const bool literal = token.format.find('l') != std::string::npos;
        event.renderMessage(out, literal ? LogRenderStyle::LiteralJson : LogRenderStyle::Display);
        break;
      }
      case Part::NewLine: out.push_back('\n'); break;
      case Part::Exception:
        if (event.exception) {
          out.append(*event.exception);
          out.push_back('\n');
        }
        break;
      case Part::Property: {
        // Kept as the raw "{Name}" / "{Name:format}" text and rendered by the message-template rules.
        renderMessageTemplate(out, token.text, event.properties, LogRenderStyle::Display);
        break;
      }
    }
  }
}

}  // namespace Halyard::Core
