/*
 * Converts 16-byte identifiers to and from text, makes random ones, and hashes and orders them.
 * Parsing and printing share one table from text position to stored byte, so a printed value
 * parses back to the same bytes. Parsing checks the length and brackets of a form before it reads
 * a digit, and the throwing parsers wrap the same helpers as those that return nullopt. Nothing
 * here keeps state between calls.
 */
#include "server/core/guid.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "native/errors.hpp"
#include "server/core/byte_buffer.hpp"

namespace Halyard::Core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Text order of the 16 stored bytes: the first three groups are little-endian numbers.
constexpr int kTextOrder[Guid::Size] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};

int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads 32 hex digits from `text`, skipping the dash positions of the D form when `dashed`.
std::optional<Guid> parseDigits(std::string_view text, bool dashed) noexcept {
  // Nothing below checks bounds, so the caller must pass exactly 32 characters, or 36 when dashed.
  std::array<std::uint8_t, Guid::Size> bytes{};
  std::size_t pos = 0;
  for (std::size_t i = 0; i < Guid::Size; ++i) {
    // The index counts bytes, not characters: 4, 6, 8 and 10 meet the dashes at text positions 8,
    // 13, 18 and 23.
    if (dashed && (i == 4 || i == 6 || i == 8 || i == 10)) {
      if (text[pos] != '-') return std::nullopt;
      ++pos;
    }
    const int hi = hexValue(text[pos]);
    const int lo = hexValue(text[pos + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For text starting "00112233", i = 0 puts 00 into byte 3 and i = 3 puts 33 into byte 0. The
    // digits 3 and f give 3 << 4 | 15 = 63.
    bytes[static_cast<std::size_t>(kTextOrder[i])] = static_cast<std::uint8_t>(hi << 4 | lo);
    pos += 2;
  }
  return Guid(bytes);
}

std::optional<Guid> parseForm(std::string_view text, char format) noexcept {
  switch (format) {
    case 'N':
    case 'n':
      if (text.size() != 32) return std::nullopt;
      return parseDigits(text, false);
    case 'D':
    case 'd':
      if (text.size() != 36) return std::nullopt;
      return parseDigits(text, true);
    case 'B':
    case 'b':
      if (text.size() != 38 || text.front() != '{' || text.back() != '}') return std::nullopt;
      return parseDigits(text.substr(1, 36), true);
    case 'P':
    case 'p':
      if (text.size() != 38 || text.front() != '(' || text.back() != ')') return std::nullopt;
      return parseDigits(text.substr(1, 36), true);
    default:
      return std::nullopt;
  }
}

// Spelled out so that the result does not depend on the locale and a negative char is a valid
// argument, which std::isspace does not allow.
bool isSpace(char c) noexcept { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

// Assembles the number by shifts, so the result is the same on any host byte order: 01 02 00 00
// gives 0x0201. The offset must leave four bytes to read.
std::uint32_t word(const std::array<std::uint8_t, Guid::Size>& b, std::size_t at) noexcept {
  return static_cast<std::uint32_t>(b[at]) | static_cast<std::uint32_t>(b[at + 1]) << 8 |
         static_cast<std::uint32_t>(b[at + 2]) << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24;
}

std::uint16_t half(const std::array<std::uint8_t, Guid::Size>& b, std::size_t at) noexcept {
  return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
// continues from what it has. Any other error falls through to the device file, which fills the
// whole buffer again from its start.
bool fillRandom(std::uint8_t* out, std::size_t n) noexcept {
  std::size_t done = 0;
  while (done < n) {
    const ssize_t got = getrandom(out + done, n - done, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<std::size_t>(got);
  }
  if (done == n) return true;
  std::FILE* f = std::fopen("/dev/urandom", "rb");
  if (f == nullptr) return false;
  const bool ok = std::fread(out, 1, n, f) == n;
  std::fclose(f);
  return ok;
}

[[noreturn]] void throwUnrecognized() { throw FormatException("Unrecognized Guid format."); }

}  // namespace

Guid Guid::fromBytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != Size) throw ArgumentException("Byte array for Guid must be exactly 16 bytes long.", "b");
  std::array<std::uint8_t, Size> b{};
  std::memcpy(b.data(), bytes.data(), Size);
  return Guid(b);
}

Guid Guid::newGuid() {
  std::array<std::uint8_t, Size> b{};
  if (!fillRandom(b.data(), b.size())) throw IOException("No random source is available to create a GUID.");
  // Byte 7 is the high byte of the third group, which is stored low byte first: 0xAB becomes 0x4B,
  // so the group prints with a leading 4.
  b[7] = static_cast<std::uint8_t>((b[7] & 0x0F) | 0x40);  // version 4 (high nibble of the third group)
  // The top two bits become 10, so the fourth group prints with a leading 8, 9, a or b.
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);  // RFC 4122 variant
  return Guid(b);
}

std::optional<Guid> Guid::tryParse(std::string_view text) noexcept {
  while (!text.empty() && isSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && isSpace(text.back())) text.remove_suffix(1);
  switch (text.size()) {
    case 32:
      return parseForm(text, 'N');
    case 36:
      return parseForm(text, 'D');
    case 38:
      // Only the opening bracket is looked at here; text of 38 characters with neither bracket
      // goes to the B form, which rejects it.
      return parseForm(text, text.front() == '(' ? 'P' : 'B');
    default:
      return std::nullopt;
  }
}

Guid Guid::parse(std::string_view text) {
  if (auto g = tryParse(text)) return *g;
  throwUnrecognized();
}

std::optional<Guid> Guid::tryParseExact(std::string_view text, char format) noexcept {
  return parseForm(text, format);
}

Guid Guid::parseExact(std::string_view text, char format) {
  if (auto g = parseForm(text, format)) return *g;
  throwUnrecognized();
}

std::string Guid::toString(char format) const {
  bool dashes = true;
  char open = 0, close = 0;
  switch (format) {
    case 'N':
    case 'n':
      dashes = false;
      break;
    case 'D':
    case 'd':
      break;
    case 'B':
    case 'b':
      open = '{', close = '}';
      break;
    case 'P':
    case 'p':
      open = '(', close = ')';
      break;
    default:
      throw FormatException("Format string can be only \"D\", \"d\", \"N\", \"n\", \"P\", \"p\", \"B\" or \"b\".");
  }
  std::string out;
  // The longest form has 32 digits, 4 dashes and 2 brackets.
  out.reserve(38);
  if (open) out.push_back(open);
  for (std::size_t i = 0; i < Size; ++i) {
    if (dashes && (i == 4 || i == 6 || i == 8 || i == 10)) out.push_back('-');
    const std::uint8_t v = bytes_[static_cast<std::size_t>(kTextOrder[i])];
    out.push_back(kHex[v >> 4]);
    out.push_back(kHex[v & 0x0F]);
  }
  if (close) out.push_back(close);
  return out;
}

std::uint32_t Guid::hashCode() const noexcept {
  return word(bytes_, 0) ^ word(bytes_, 4) ^ word(bytes_, 8) ^ word(bytes_, 12);
}

void Guid::writeTo(ByteWriter& writer) const { writer.putBytes(bytes_.data(), Size); }

Guid Guid::readFrom(ByteReader& reader) { return fromBytes(reader.getBytes(Size)); }

std::strong_ordering operator<=>(const Guid& a, const Guid& b) noexcept {
  // Groups must be compared as numbers, not byte by byte: stored 00 01 00 00 is 256 and sorts
  // after 01 00 00 00, which is 1, though its first byte is smaller.
  if (auto c = word(a.bytes_, 0) <=> word(b.bytes_, 0); c != 0) return c;
  if (auto c = half(a.bytes_, 4) <=> half(b.bytes_, 4); c != 0) return c;
  if (auto c = half(a.bytes_, 6) <=> half(b.bytes_, 6); c != 0) return c;
  for (std::size_t i = 8; i < Guid::Size; ++i)
    if (auto c = a.bytes_[i] <=> b.bytes_[i]; c != 0) return c;
  return std::strong_ordering::equal;
}

}  // namespace Halyard::Core
