/*
 * Turns save slots into relative file paths and back, and hands out one mutex per slot. Stem
 * builds the path and escapes area and cell names through SlotNames::Encode; TryParse runs the
 * reverse and accepts a name just when encoding it again gives the same text, so a slot and its
 * file name map one to one. IsStorable answers beforehand whether Stem would throw. The slot and
 * name functions share no mutable state, while SlotLocks guards its map with its own registry
 * mutex.
 */
#include "server/persistence/save_slot.hpp"

#include <array>
#include <cctype>

#include "native/errors.hpp"
#include "native/utf.hpp"

namespace Halyard::Relay::Persistence {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

// Compares without regard to case, so "con" and "Con" match as well as "CON". A fourth character
// of '1' to '9' makes COM and LPT names reserved; "COM0" and "COM10" are not.
bool isReserved(std::string_view name) {
  static const std::array<std::string_view, 4> plain = {"CON", "PRN", "AUX", "NUL"};
  auto upper = [](char c) { return static_cast<char>(std::toupper(static_cast<unsigned char>(c))); };
  auto equalsIgnoreCase = [&](std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (upper(a[i]) != upper(b[i])) return false;
    }
    return true;
  };
  for (const auto reserved : plain) {
    if (equalsIgnoreCase(name, reserved)) return true;
  }
  if (name.size() == 4 && name[3] >= '1' && name[3] <= '9') {
    return equalsIgnoreCase(name.substr(0, 3), "COM") || equalsIgnoreCase(name.substr(0, 3), "LPT");
  }
  return false;
}

// Takes either case and gives -1 for a non-hex character. TryDecode still ends up refusing
// lower-case escapes through its comparison with the canonical form.
int hexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::string textOf(const Quenby::Native::Container::NativeString256& value) { return value.ToManaged(); }

// The escaped name of an area or cell text; refuses names that no file system part can hold.
std::string encodePart(const Quenby::Native::Container::NativeString256& value) {
  const std::string raw = textOf(value);
  std::string escaped = SlotNames::Encode(raw);
  if (escaped.size() > SaveSlot::MaxPathPartBytes) {
    throw InvalidOperationException("Save slot name '" + raw + "' escapes to " + std::to_string(escaped.size()) +
                                    " bytes; a file name part holds at most " +
                                    std::to_string(SaveSlot::MaxPathPartBytes) + ".");
  }
  return escaped;
}

// Mirrors encodePart without throwing. The empty test must come first because Encode throws on
// empty text. An escaped byte takes three characters, so 85 spaces just fit (255 bytes) and 86 do
// not (258).
bool partStorable(const Quenby::Native::Container::NativeString256& value) {
  const std::string raw = textOf(value);
  if (raw.empty()) return false;
  return SlotNames::Encode(raw).size() <= SaveSlot::MaxPathPartBytes;
}

// A decoded path part as a UTF-16 inline string; false for names it cannot hold.
bool decodePart(std::string_view escaped, Quenby::Native::Container::NativeString256& value) {
  if (escaped.size() > SaveSlot::MaxPathPartBytes) return false;
  std::string raw;
  if (!SlotNames::TryDecode(escaped, raw)) return false;
  // Checked before the inline string is built, since a name can fit the path limit and still be
  // too long here: 200 plain letters pass the 255-byte test but exceed 127 UTF-16 units.
  if (Text::utf16Length(raw) > SaveSlot::MaxNameUtf16Units) return false;
  value = Quenby::Native::Container::NativeString256(raw, true);
  return true;
}

}  // namespace

bool SlotNames::IsKept(std::uint8_t byte) noexcept {
  return byte == '-' || byte == '_' || (byte >= '0' && byte <= '9') || (byte >= 'A' && byte <= 'Z') ||
         (byte >= 'a' && byte <= 'z');
}

void SlotNames::AppendEscaped(std::string& builder, std::uint8_t byte) {
  builder.push_back('%');
  builder.push_back(kHex[byte >> 4]);
  builder.push_back(kHex[byte & 0xF]);
}

// Works byte by byte on the sanitized UTF-8, so a character outside ASCII becomes several escapes:
// "é" is C3 A9 and gives "%C3%A9". A '%' in the text is escaped as well, which keeps decoding
// unambiguous.
std::string SlotNames::Encode(std::string_view raw) {
  if (raw.empty()) throw ArgumentException("The value cannot be an empty string.", "raw");
  const std::string text = Text::sanitizeUtf8(raw);
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<std::uint8_t>(c);
    if (IsKept(byte)) {
      out.push_back(c);
    } else {
      AppendEscaped(out, byte);
    }
  }
  // A reserved match contains no escapes, so out[0] is still the raw letter and can be escaped
  // here: "con" becomes "%63on", which decodes back to "con".
  if (isReserved(out)) {
    std::string rebuilt;
    AppendEscaped(rebuilt, static_cast<std::uint8_t>(out[0]));
    rebuilt.append(out, 1);
    return rebuilt;
  }
  return out;
}

bool SlotNames::TryDecode(std::string_view name, std::string& raw) {
  raw.clear();
  if (name.empty()) return false;
  std::string bytes;
  bytes.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<std::uint8_t>(name[i]);
    if (c == '%') {
      // Both digits must exist: for "%4" the index i + 2 is 2, equal to the size, and the name is
      // refused before reading past its end.
      if (i + 2 >= name.size()) return false;
      const int high = hexValue(name[i + 1]);
      const int low = hexValue(name[i + 2]);
      if (high < 0 || low < 0) return false;
      bytes.push_back(static_cast<char>(high << 4 | low));
      i += 2;
    } else if (c <= 127 && IsKept(c)) {
      bytes.push_back(static_cast<char>(c));
    } else {
      return false;
    }
  }
  std::string text = Text::sanitizeUtf8(bytes);
  // Encoding again rejects every second spelling of a name. "%41" decodes to "A", but "A" encodes
  // as "A", so it is refused; the same goes for lower-case hex and an unescaped "CON". Without
  // this, two files could claim one slot.
  if (text.empty() || Encode(text) != name) return false;
  raw = std::move(text);
  return true;
}

SaveSlot SaveSlot::ForPlayer(const Core::Guid& userGuid) {
  SaveSlot slot;
  slot.layer_ = SaveLayer::Player;
  slot.userGuid_ = userGuid;
  return slot;
}

SaveSlot SaveSlot::ForArea(const AreaId& area) {
  SaveSlot slot;
  slot.layer_ = SaveLayer::Area;
  slot.area_ = area;
  return slot;
}

SaveSlot SaveSlot::ForCell(const FullCellId& cell) {
  SaveSlot slot;
  slot.layer_ = SaveLayer::Cell;
  slot.area_ = cell.Area;
  slot.cell_ = cell.Cell;
  return slot;
}

// A player partition is refused because a player's slot is keyed by user GUID, which ForPlayer
// needs.
SaveSlot SaveSlot::ForWorldPartition(const SavePartition& partition) {
  switch (partition.Layer) {
    case SaveLayer::Global: return Global();
    case SaveLayer::Area: return ForArea(partition.Area);
    case SaveLayer::Cell: return ForCell(partition.FullCell());
    default: throw ArgumentException(toString(partition.Layer) + " is not a world partition.", "partition");
  }
}

// The prefixes and the 'N' GUID form are the ones TryParse matches; change both together or
// existing files are no longer recognised.
std::string SaveSlot::Stem() const {
  switch (layer_) {
    case SaveLayer::Global: return "world/global";
    case SaveLayer::Player: return "players/" + userGuid_.toString('N');
    case SaveLayer::Area: return "world/areas/" + encodePart(area_.Value);
    case SaveLayer::Cell: return "world/cells/" + encodePart(area_.Value) + "/" + encodePart(cell_.Value);
  }
  throw InvalidOperationException("Unknown save layer " + toString(layer_) + ".");
}

// Must agree with Stem case by case, since callers use it to skip a slot whose Stem would throw.
bool SaveSlot::IsStorable() const {
  switch (layer_) {
    case SaveLayer::Global:
    case SaveLayer::Player: return true;
    case SaveLayer::Area: return partStorable(area_.Value);
    case SaveLayer::Cell: return partStorable(area_.Value) && partStorable(cell_.Value);
  }
  return false;
}

// The output is reset first, so after a false result it holds the Global slot and must not be read
// as a match. For the same reason the global path can return at once.
bool SaveSlot::TryParse(std::string_view path, SaveSlot& slot) {
  slot = SaveSlot();
  constexpr std::string_view extension = ".sav";
  if (path.size() < extension.size() || path.substr(path.size() - extension.size()) != extension) return false;
  const std::string_view stem = path.substr(0, path.size() - extension.size());
  if (stem == "world/global") return true;

  constexpr std::string_view players = "players/";
  constexpr std::string_view areas = "world/areas/";
  constexpr std::string_view cells = "world/cells/";
  SaveSlot parsed;
  if (stem.starts_with(players)) {
    const std::string_view rest = stem.substr(players.size());
    const auto guid = Core::Guid::tryParseExact(rest, 'N');
    // The GUID must print back to exactly the same text, so an alternative spelling that the
    // parser tolerates is not taken for a slot's file.
    if (!guid || guid->toString('N') != rest) return false;
    parsed = ForPlayer(*guid);
  } else if (stem.starts_with(areas)) {
    const std::string_view rest = stem.substr(areas.size());
    AreaId area;
    if (rest.find('/') != std::string_view::npos || !decodePart(rest, area.Value)) return false;
    parsed = ForArea(area);
  } else if (stem.starts_with(cells)) {
    const std::string_view rest = stem.substr(cells.size());
    const std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view cellPart = rest.substr(slash + 1);
    // A cell path has exactly two parts after the prefix; a further '/' would mean a deeper
    // directory, which Stem does not produce.
    if (cellPart.find('/') != std::string_view::npos) return false;
    FullCellId cell;
    if (!decodePart(rest.substr(0, slash), cell.Area.Value) || !decodePart(cellPart, cell.Cell.Value)) return false;
    parsed = ForCell(cell);
  } else {
    return false;
  }
  slot = parsed;
  return true;
}

// Mixes the same fields that the defaulted equality compares; unsigned arithmetic wraps, so
// overflow is harmless.
std::uint32_t SaveSlot::GetHashCode() const noexcept {
  std::uint32_t h = static_cast<std::uint32_t>(layer_);
  h = h * 397u ^ userGuid_.hashCode();
  h = h * 397u ^ area_.GetHashCode();
  return h * 397u ^ cell_.GetHashCode();
}

namespace {

// Equal for equal slots only: the layer, the user's GUID, and each name's length, form and
// significant bytes.
std::string lockKey(const SaveSlot& slot) {
  // Each name's length and form precede its bytes, so neighbouring names cannot run together: area
  // "ab" with cell "c" gives another key than area "a" with cell "bc".
  std::string key;
  const auto name = [&key](const NativeString256& text) {
    key.push_back(static_cast<char>(text.length));
    key.push_back(static_cast<char>(text.form));
    key.append(reinterpret_cast<const char*>(text.payload), text.byteCount());
  };
  key.push_back(static_cast<char>(slot.Layer()));
  key.append(reinterpret_cast<const char*>(slot.UserGuid().bytes().data()), slot.UserGuid().bytes().size());
  name(slot.Area().Value);
  name(slot.Cell().Value);
  return key;
}

}  // namespace

// The key is built before the registry is locked, which keeps that lock short. Each mutex lives on
// the heap behind a unique_ptr, so the returned reference stays valid when the map rehashes;
// erasing an entry would break callers that still hold it.
std::mutex& SlotLocks::Get(const SaveSlot& slot) {
  std::string key = lockKey(slot);
  std::lock_guard lock(registry_);
  auto& entry = locks_[std::move(key)];
  if (!entry) entry = std::make_unique<std::mutex>();
  return *entry;
}

}  // namespace Halyard::Relay::Persistence
