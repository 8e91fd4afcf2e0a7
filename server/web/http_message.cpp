/*
 * Stores headers as a plain list in arrival order and searches it linearly, so repeated names
 * survive until set or remove drops them. Header names go through equalsIgnoreCase, while query
 * and cookie names must match exactly. The text helpers cut views out of the caller's string and
 * copy only what they return as strings; malformed input yields no value rather than an exception.
 * FileBody raises IOException when a read fails.
 */
#include "server/web/http_message.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "native/errors.hpp"

namespace Halyard::Web {

namespace {

// Maps A to Z only and ignores the locale; bytes of UTF-8 sequences pass unchanged.
char lower(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string_view trimBlanks(std::string_view text) noexcept {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept {
  // Equal sizes are what make indexing b with a's positions valid below.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept {
  return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The replaced header moves to the end of the list, whatever place it had before.
void HttpHeaders::set(std::string_view name, std::string value) {
  remove(name);
  items_.emplace_back(std::string(name), std::move(value));
}

void HttpHeaders::remove(std::string_view name) {
  std::erase_if(items_, [&](const HttpHeader& h) { return equalsIgnoreCase(h.first, name); });
}

std::optional<std::string_view> HttpHeaders::get(std::string_view name) const {
  for (const auto& [n, v] : items_) {
    // The view points into the stored value, so it must not be used after the list changes.
    if (equalsIgnoreCase(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

std::optional<std::string> HttpHeaders::joined(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [n, v] : items_) {
    if (!equalsIgnoreCase(n, name)) continue;
    // Tests whether a value was found, not whether it is empty: the values "" and "b" join to
    // ",b".
    if (out) {
      *out += ',';
      *out += v;
    } else {
      out = v;
    }
  }
  return out;
}

void HttpResponse::setText(int statusCode, std::string text, std::string contentType) {
  status = statusCode;
  headers.set("Content-Type", std::move(contentType));
  body = std::move(text);
}

void HttpResponse::clear() {
  status = 200;
  headers = {};
  body.clear();
  stream.reset();
  file.reset();
  lease.reset();
  answerAfter = {};
}

FileBody::~FileBody() {
  if (descriptor_ >= 0) ::close(descriptor_);
}

// May return fewer bytes than asked, so callers loop. pread takes its own position and leaves the
// descriptor's offset alone, and a read interrupted by a signal is simply repeated.
std::size_t FileBody::ReadAt(std::uint64_t position, char* data, std::size_t size) const {
  while (true) {
    const auto n = ::pread(descriptor_, data, size, static_cast<off_t>(position));
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno != EINTR) throw IOException(std::string("Failed to read a file being sent: ") + std::strerror(errno));
  }
}

std::string FileBody::ReadAll() const {
  std::string out(static_cast<std::size_t>(Length), '\0');
  std::size_t done = 0;
  while (done < out.size()) {
    const auto n = ReadAt(Offset + done, out.data() + done, out.size() - done);
    // The file ended before Length bytes were read; the result is then cut to what was there
    // instead of being padded with zeros.
    if (n == 0) break;
    done += n;
  }
  out.resize(done);
  return out;
}

void splitTarget(std::string_view target, std::string& path, std::string& query) {
  const auto q = target.find('?');
  // Without a '?' q is npos, and substr then takes the whole target. Only the first '?' splits:
  // "/a?b?c" gives "/a" and "b?c".
  path.assign(target.substr(0, q));
  query.assign(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
}

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%') {
      // Two characters must follow the '%': "%4" is refused here, before text[i + 2] would be read
      // past the end.
      if (i + 2 >= text.size()) return std::nullopt;
      const int hi = hexValue(text[i + 1]);
      const int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      // For "%2F" this is 2 * 16 + 15 = 47, the '/'. The output is not decoded again, so "%2541"
      // becomes "%41".
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string escapeDataString(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (const char ch : text) {
    // Unsigned, so that a byte above 127 gives an index from 8 to 15 after the shift: byte 0xC3
    // becomes "%C3".
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_' || c == '~';
    if (plain) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Splits at '&' and '=' before decoding, so an escaped "%26" stays part of its value.
// "a=1&b=2&a=3" asked for "a" gives "1,3"; a bare "a" counts as an empty value. Pairs with a
// malformed escape are skipped and the rest still count.
std::optional<std::string> queryValue(std::string_view query, std::string_view name) {
  std::optional<std::string> result;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const auto pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const auto eq = pair.find('=');
    const auto rawName = pair.substr(0, eq);
    const auto decodedName = percentDecode(rawName, true);
    if (!decodedName || *decodedName != name) continue;
    const auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!value) continue;
    if (result) {
      *result += ',';
      *result += *value;
    } else {
      result = *value;
    }
  }
  return result;
}

// The first match wins, across several Cookie headers too. Values are not percent-decoded.
std::optional<std::string> cookieValue(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [n, v] : headers.items()) {
    if (!equalsIgnoreCase(n, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      const auto semi = rest.find(';');
      const auto part = trimBlanks(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      const auto eq = part.find('=');
      if (eq == std::string_view::npos) continue;
      if (trimBlanks(part.substr(0, eq)) != name) continue;
      auto value = trimBlanks(part.substr(eq + 1));
      // Strips one surrounding pair of quotes; the size check keeps a lone quote from counting as
      // both ends.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
      return std::string(value);
    }
  }
  return std::nullopt;
}

}  // namespace Halyard::Web
