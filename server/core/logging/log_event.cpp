/*
 * Turns message templates and arguments into named properties, and properties back into text.
 * Binding and rendering both go through walkTemplate, so they agree on what is a placeholder, and
 * whatever parsePlaceholder rejects is literal text to both. Values are stored and looked up by
 * placeholder name, so a property replaced on the event later also changes the rendered message.
 * Error text is built separately by describeException, which recurses through nested exceptions.
 */
#include "server/core/logging/log_event.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <memory>
#include <typeinfo>

namespace Halyard::Core {
namespace {

bool isNameChar(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

bool isDigit(char c) noexcept { return c >= '0' && c <= '9'; }

// The views point into the template text, so a Placeholder must not outlive it.
struct Placeholder {
  std::string_view name;
  std::string_view format;
  // Positive pads on the left, negative on the right; 0 means no padding.
  int alignment = 0;
  std::string_view raw;  // "{...}" as written
};

// Parses the inside of "{...}"; false when it is not a valid placeholder (then it is plain text).
bool parsePlaceholder(std::string_view raw, Placeholder& p) {
  std::string_view inner = raw.substr(1, raw.size() - 2);
  p.raw = raw;
  // The format is cut off before the comma is looked for, so a comma after the colon belongs to
  // the format: "{A,5:x,y}" gives name A, alignment 5 and format "x,y".
  if (const auto colon = inner.find(':'); colon != std::string_view::npos) {
    p.format = inner.substr(colon + 1);
    inner = inner.substr(0, colon);
    if (p.format.empty()) return false;
  }
  if (const auto comma = inner.find(','); comma != std::string_view::npos) {
    std::string_view align = inner.substr(comma + 1);
    inner = inner.substr(0, comma);
    bool negative = false;
    if (!align.empty() && align[0] == '-') {
      negative = true;
      align.remove_prefix(1);
    }
    // Four digits at most keep width at or below 9999, so the int arithmetic cannot overflow.
    if (align.empty() || align.size() > 4) return false;
    int width = 0;
    for (const char c : align) {
      if (!isDigit(c)) return false;
      width = width * 10 + (c - '0');
    }
    p.alignment = negative ? -width : width;
  }
  if (!inner.empty() && (inner[0] == '@' || inner[0] == '$')) inner.remove_prefix(1);
  if (inner.empty()) return false;
  for (const char c : inner) {
    if (!isNameChar(c)) return false;
  }
  p.name = inner;
  return true;
}

// Walks a template: onText gets literal pieces (escaped braces resolved), onPlaceholder each
// placeholder.
template <typename OnText, typename OnPlaceholder>
void walkTemplate(std::string_view t, OnText&& onText, OnPlaceholder&& onPlaceholder) {
  std::size_t i = 0;
  // Start of the literal text not yet handed to onText; it moves only when a piece or a
  // placeholder is emitted.
  std::size_t run = 0;
  while (i < t.size()) {
    const char c = t[i];
    if (c == '}' && i + 1 < t.size() && t[i + 1] == '}') {
      // The piece takes the first brace of the pair and the scan skips the second: "a}}b" yields
      // "a}" and then "b".
      onText(t.substr(run, i + 1 - run));
      i += 2;
      run = i;
      continue;
    }
    if (c != '{') {
      ++i;
      continue;
    }
    if (i + 1 < t.size() && t[i + 1] == '{') {
      onText(t.substr(run, i + 1 - run));
      i += 2;
      run = i;
      continue;
    }
    // A placeholder runs to the next '}' unless another '{' comes first.
    std::size_t close = i + 1;
    while (close < t.size() && t[close] != '}' && t[close] != '{') ++close;
    if (close == t.size() || t[close] == '{') {
      // run stays put, so the unclosed part remains literal, and scanning resumes at the second
      // '{', which may open a real placeholder: "{a {B}" yields the text "{a " and then
      // placeholder B.
      i = close;
      continue;
    }
    Placeholder p;
    if (!parsePlaceholder(t.substr(i, close + 1 - i), p)) {
      i = close + 1;
      continue;
    }
    if (i > run) onText(t.substr(run, i - run));
    onPlaceholder(p);
    i = close + 1;
    run = i;
  }
  if (run < t.size()) onText(t.substr(run));
}

const LogValue* findIn(std::span<const LogProperty> properties, std::string_view name) noexcept {
  for (const auto& p : properties) {
    if (p.name == name) return &p.value;
  }
  return nullptr;
}

std::string demangledTypeName(const std::type_info& type) {
  int status = 0;
  // __cxa_demangle allocates its result with malloc, hence std::free as the deleter. If it fails,
  // the mangled name is used.
  std::unique_ptr<char, void (*)(void*)> name(abi::__cxa_demangle(type.name(), nullptr, nullptr, &status), std::free);
  std::string text = status == 0 && name ? std::string(name.get()) : std::string(type.name());
  // std::throw_with_nested wraps the thrown type; name the type the code threw.
  constexpr std::string_view kNested = "std::_Nested_exception<";
  if (text.starts_with(kNested) && text.ends_with('>')) text = text.substr(kNested.size(), text.size() - kNested.size() - 1);
  return text;
}

}  // namespace

std::vector<LogProperty> bindMessageTemplate(std::string_view messageTemplate, std::span<const LogValue> args) {
  std::vector<Placeholder> placeholders;
  bool allPositional = true;
  walkTemplate(
      messageTemplate, [](std::string_view) {},
      [&](const Placeholder& p) {
        placeholders.push_back(p);
        // A single non-digit in any name switches the whole template to order of appearance: "{0}
        // {Name}" binds args[0] to "0" and args[1] to "Name".
        for (const char c : p.name) allPositional = allPositional && isDigit(c);
      });

  std::vector<LogProperty> properties;
  properties.reserve(placeholders.size());
  // A repeated name keeps one property, at its first position, with the last value bound: "{A}
  // {A}" with 1 and 2 leaves A = 2, and both places render 2.
  auto bind = [&](std::string_view name, const LogValue& value) {
    for (auto& existing : properties) {
      if (existing.name == name) {
        existing.value = value;
        return;
      }
    }
    properties.push_back({std::string(name), value});
  };
  if (allPositional && !placeholders.empty()) {
    for (const auto& p : placeholders) {
      std::size_t index = 0;
      for (const char c : p.name) index = index * 10 + static_cast<std::size_t>(c - '0');
      // A long name may wrap index, but the length test rejects six digits or more. With two
      // arguments, "{0} {2}" binds only "0".
      if (p.name.size() < 6 && index < args.size()) bind(p.name, args[index]);
    }
  } else {
    for (std::size_t i = 0; i < placeholders.size() && i < args.size(); ++i) bind(placeholders[i].name, args[i]);
  }
  return properties;
}

void renderMessageTemplate(std::string& out, std::string_view messageTemplate, std::span<const LogProperty> properties,
                           LogRenderStyle style) {
  walkTemplate(
      messageTemplate, [&](std::string_view text) { out.append(text); },
      [&](const Placeholder& p) {
        const LogValue* value = findIn(properties, p.name);
        if (!value) {
          out.append(p.raw);
          return;
        }
        if (p.alignment == 0) {
          value->render(out, style, p.format);
          return;
        }
        std::string rendered;
        value->render(rendered, style, p.format);
        // The width is a minimum counted in bytes and never cuts: 42 under "{N,5}" gets three
        // leading spaces, under "{N,-5}" three trailing ones.
        const std::size_t width = static_cast<std::size_t>(p.alignment < 0 ? -p.alignment : p.alignment);
        const std::size_t pad = rendered.size() < width ? width - rendered.size() : 0;
        if (p.alignment > 0) out.append(pad, ' ');
        out.append(rendered);
        if (p.alignment < 0) out.append(pad, ' ');
      });
}

std::string describeException(const std::exception& error) {
  // typeid on a reference to a polymorphic class gives the dynamic type, so the derived error is
  // named.
  std::string text = demangledTypeName(typeid(error)) + ": " + error.what();
  try {
    // Returns quietly when nothing is nested; otherwise it throws the inner error, which the
    // handlers below append, so a chain reads from the outermost error inwards.
    std::rethrow_if_nested(error);
  } catch (const std::exception& inner) {
    text += "\n ---> " + describeException(inner);
  } catch (...) {
    text += "\n ---> (an error that is not a std::exception)";
  }
  return text;
}

const LogValue* LogEvent::findProperty(std::string_view name) const noexcept { return findIn(properties, name); }

// Replaces the value in place, so an existing property keeps its position in the list.
void LogEvent::addOrUpdateProperty(std::string name, LogValue value) {
  for (auto& p : properties) {
    if (p.name == name) {
      p.value = std::move(value);
      return;
    }
  }
  properties.push_back({std::move(name), std::move(value)});
}

void LogEvent::addPropertyIfAbsent(std::string name, LogValue value) {
  if (!findProperty(name)) properties.push_back({std::move(name), std::move(value)});
}

std::optional<std::string> LogEvent::sourceContext() const {
  const LogValue* value = findProperty(kSourceContextProperty);
  if (!value) return std::nullopt;
  // The text is returned directly because toString() would put a String in double quotes.
  if (value->kind() == LogValue::Kind::String || value->kind() == LogValue::Kind::Scalar) return value->text();
  return value->toString();
}

void LogEvent::renderMessage(std::string& out, LogRenderStyle style) const {
  renderMessageTemplate(out, messageTemplate, properties, style);
}

std::string LogEvent::renderMessage(LogRenderStyle style) const {
  std::string out;
  renderMessage(out, style);
  return out;
}

}  // namespace Halyard::Core
