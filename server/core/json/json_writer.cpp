/*
 * Builds JSON text in one growing string while a small state machine refuses calls that would
 * break the syntax. Each value passes through beforeValue, which checks that a value may stand
 * here and writes the separator, then appends its text, then calls afterValue to record it. Inside
 * an object, writePropertyName has to come before each value and writes the comma and line break
 * in its place. Strings and names share one escaping routine, which copies untouched stretches
 * whole and replaces the rest according to the chosen policy.
 */
#include "server/core/json/json_writer.hpp"

#include <charconv>
#include <cmath>
#include <string>

#include "native/errors.hpp"
#include "server/core/json/json_number.hpp"

namespace Halyard::Core {
namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// 1 where the default policy escapes an ASCII byte.
constexpr bool defaultEscapes(unsigned char c) noexcept {
  // DEL (0x7F) counts as outside printable ASCII and is escaped here, though the relaxed policy
  // lets it through.
  if (c < 0x20 || c >= 0x7F) return true;
  switch (c) {
    case '"': case '&': case '\'': case '+': case '<': case '>': case '`': case '\\':
      return true;
    default:
      return false;
  }
}

constexpr bool relaxedEscapes(unsigned char c) noexcept { return c < 0x20 || c == '"' || c == '\\'; }

void appendUnitEscape(std::string& out, std::uint32_t unit) {
  char buf[6] = {'\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF],
                 kHex[unit & 0xF]};
  out.append(buf, 6);
}

void appendCodePointEscape(std::string& out, std::uint32_t cp) {
  if (cp >= 0x10000) {
    cp -= 0x10000;
    appendUnitEscape(out, 0xD800 + (cp >> 10));
    appendUnitEscape(out, 0xDC00 + (cp & 0x3FF));
  } else {
    appendUnitEscape(out, cp);
  }
}

// Decodes one UTF-8 sequence at text[i]; returns its length, or 0 when it is not well formed
// (overlong forms, surrogates and values past U+10FFFF included).
std::size_t decodeUtf8(std::string_view text, std::size_t i, std::uint32_t& cp) noexcept {
  const auto b0 = static_cast<unsigned char>(text[i]);
  std::size_t len;
  std::uint32_t min;
  // Lead bytes C0 and C1 could only start overlong forms, and F5 and above only values past
  // U+10FFFF, so they fail here together with stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (text.size() - i < len) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(text[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone cannot rule out everything: E0 80 80 decodes to 0, below the three-byte
  // minimum, and ED A0 80 to the surrogate D800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

void appendControlEscape(std::string& out, unsigned char c, bool relaxed) {
  switch (c) {
    case '\n': out.append("\\n", 2); return;
    case '\r': out.append("\\r", 2); return;
    case '\t': out.append("\\t", 2); return;
    case '\b': out.append("\\b", 2); return;
    case '\f': out.append("\\f", 2); return;
    case '\\': out.append("\\\\", 2); return;
    case '"':
      if (relaxed) {
        out.append("\\\"", 2);
        return;
      }
      break;
    default:
      break;
  }
  appendUnitEscape(out, c);
}

}  // namespace

JsonWriter::JsonWriter(JsonWriterOptions options) : options_(options) { containers_.reserve(16); }

std::string JsonWriter::take() {
  std::string result = std::move(out_);
  // A moved-from string has unspecified contents, so a fresh one is assigned. The buffer's
  // capacity leaves with the result, unlike after a plain reset().
  out_ = std::string();
  reset();
  return result;
}

void JsonWriter::reset() noexcept {
  out_.clear();
  containers_.clear();
  hasElements_ = false;
  afterName_ = false;
  rootDone_ = false;
}

void JsonWriter::newLineAndIndent(std::size_t depth) {
  out_.push_back('\n');
  out_.append(depth * 2, ' ');
}

void JsonWriter::beforeValue() {
  if (containers_.empty()) {
    if (rootDone_) {
      throw InvalidOperationException(
          "Cannot write a JSON value after a single complete JSON value has been written.");
    }
    return;
  }
  // In an object the comma and indentation were already written with the name, so the value only
  // uses up the pending name.
  if (containers_.back() == 1) {
    if (!afterName_) {
      throw InvalidOperationException("Cannot write a JSON value inside an object without a property name.");
    }
    afterName_ = false;
    return;
  }
  if (hasElements_) out_.push_back(',');
  if (options_.indented) newLineAndIndent(containers_.size());
}

void JsonWriter::afterValue() noexcept {
  if (containers_.empty()) {
    rootDone_ = true;
  } else {
    // One flag is enough without a stack: when a container closes, it is itself an element of its
    // parent, so the parent's flag must be true whatever it was before.
    hasElements_ = true;
  }
}

void JsonWriter::startContainer(bool object) {
  // Checked before beforeValue, so a refused container leaves no comma behind and does not use up
  // a pending name.
  if (containers_.size() >= options_.maxDepth) {
    throw InvalidOperationException("The JSON writer's depth of " + std::to_string(containers_.size()) +
                                    " has reached its maximum of " + std::to_string(options_.maxDepth) +
                                    "; cannot open another object or array.");
  }
  beforeValue();
  out_.push_back(object ? '{' : '[');
  containers_.push_back(object ? 1 : 0);
  // The new container starts empty; its first element therefore gets no comma, and closing it at
  // once gives {} or [].
  hasElements_ = false;
}

void JsonWriter::endContainer(bool object) {
  if (containers_.empty() || containers_.back() != (object ? 1 : 0)) {
    throw InvalidOperationException(object ? "Cannot end a JSON object: no object is open."
                                           : "Cannot end a JSON array: no array is open.");
  }
  if (afterName_) {
    throw InvalidOperationException("Cannot end a JSON object while a property name waits for its value.");
  }
  containers_.pop_back();
  // hasElements_ still describes the container being closed, while the depth is already the
  // parent's, which lines the bracket up with the line that opened it. afterValue must come later
  // because it overwrites the flag.
  if (options_.indented && hasElements_) newLineAndIndent(containers_.size());
  out_.push_back(object ? '}' : ']');
  afterValue();
}

void JsonWriter::writeStartObject() { startContainer(true); }
void JsonWriter::writeEndObject() { endContainer(true); }
void JsonWriter::writeStartArray() { startContainer(false); }
void JsonWriter::writeEndArray() { endContainer(false); }

// Repeated names within one object are not detected; each is written as given.
void JsonWriter::writePropertyName(std::string_view name) {
  if (containers_.empty() || containers_.back() != 1 || afterName_) {
    throw InvalidOperationException("A JSON property name can only be written inside an object, before its value.");
  }
  if (hasElements_) out_.push_back(',');
  if (options_.indented) newLineAndIndent(containers_.size());
  writeEscaped(name);
  if (options_.indented) {
    out_.append(": ", 2);
  } else {
    out_.push_back(':');
  }
  afterName_ = true;
}

void JsonWriter::writeStringValue(std::string_view value) {
  beforeValue();
  writeEscaped(value);
  afterValue();
}

void JsonWriter::writeNullValue() {
  beforeValue();
  out_.append("null", 4);
  afterValue();
}

void JsonWriter::writeBooleanValue(bool value) {
  beforeValue();
  if (value) {
    out_.append("true", 4);
  } else {
    out_.append("false", 5);
  }
  afterValue();
}

void JsonWriter::writeNumberValue(double value) {
  // The check comes before beforeValue so that a refusal adds nothing to the output and leaves the
  // writer still expecting a value.
  if (!std::isfinite(value)) {
    throw ArgumentException("'" + std::string(std::isnan(value) ? "NaN" : value < 0 ? "-Infinity" : "Infinity") +
                                "' is not a valid JSON number; JSON numbers must be finite.",
                            "value");
  }
  beforeValue();
  char buf[kNumberTextCapacity];
  out_.append(buf, formatDouble(value, buf));
  afterValue();
}

// Kept apart from the double overload because widening would expose extra digits: 0.1f is written
// as 0.1, but as a double it would read 0.10000000149011612.
void JsonWriter::writeNumberValue(float value) {
  if (!std::isfinite(value)) {
    throw ArgumentException("'" + std::string(std::isnan(value) ? "NaN" : value < 0 ? "-Infinity" : "Infinity") +
                                "' is not a valid JSON number; JSON numbers must be finite.",
                            "value");
  }
  beforeValue();
  char buf[kNumberTextCapacity];
  out_.append(buf, formatSingle(value, buf));
  afterValue();
}

void JsonWriter::writeRawValue(std::string_view json) {
  beforeValue();
  // The first line continues where beforeValue left off, so only text after a line feed is
  // shifted. At depth 1, a nested member indented by 2 spaces ends up at 4. At the root or in
  // compact form the text is copied unchanged.
  const std::size_t indent = options_.indented ? containers_.size() * 2 : 0;
  if (indent == 0) {
    out_.append(json);
  } else {
    std::size_t start = 0;
    for (std::size_t lf = json.find('\n'); lf != std::string_view::npos; lf = json.find('\n', start)) {
      out_.append(json.data() + start, lf + 1 - start);
      out_.append(indent, ' ');
      start = lf + 1;
    }
    out_.append(json.data() + start, json.size() - start);
  }
  afterValue();
}

void JsonWriter::writeInt64(std::int64_t value) {
  beforeValue();
  // The longest 64-bit integers, signed or unsigned, take 20 characters, so to_chars cannot run
  // out of room.
  char buf[24];
  out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
  afterValue();
}

void JsonWriter::writeUInt64(std::uint64_t value) {
  beforeValue();
  char buf[24];
  out_.append(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, value).ptr - buf));
  afterValue();
}

// Invalid UTF-8 is written as U+FFFD rather than refused: a save must not fail over one bad name.
void JsonWriter::writeEscaped(std::string_view text) {
  const bool relaxed = options_.escaping == JsonEscaping::Relaxed;
  out_.push_back('"');
  std::size_t run = 0;  // start of the pending stretch copied as it is
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (relaxed ? !relaxedEscapes(c) : !defaultEscapes(c)) {
        ++i;
        continue;
      }
      // The pending stretch has to go out before the escape to keep the text in order; run then
      // restarts behind the replaced byte.
      out_.append(text.data() + run, i - run);
      appendControlEscape(out_, c, relaxed);
      run = ++i;
      continue;
    }
    std::uint32_t cp = 0;
    const std::size_t len = decodeUtf8(text, i, cp);
    // Well-formed non-ASCII text simply joins the pending stretch under the relaxed policy; the
    // default one goes on to escape it.
    if (len != 0 && relaxed) {
      i += len;
      continue;
    }
    out_.append(text.data() + run, i - run);
    if (len == 0) {
      if (relaxed) {
        out_.append("\xEF\xBF\xBD", 3);
      } else {
        appendUnitEscape(out_, 0xFFFD);
      }
      // Only one byte is skipped, so decoding resumes at the next one and valid text after a bad
      // byte survives. A sequence cut short after E2 82 yields two replacement characters.
      ++i;
    } else {
      appendCodePointEscape(out_, cp);
      i += len;
    }
    run = i;
  }
  out_.append(text.data() + run, i - run);
  out_.push_back('"');
}

}  // namespace Halyard::Core
