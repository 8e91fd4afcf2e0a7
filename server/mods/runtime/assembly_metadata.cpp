/*
 * Reads the identity and references of a .NET assembly from its PE image, lets callers replace
 * them, and builds a new image with the changes. Read copies the bytes, walks headers, streams and
 * tables in turn, and records every position in Layout. SetIdentity and SetReference only alter
 * the decoded values and set a changed flag. Write then decodes the kept bytes again through that
 * Layout, swaps in the changed rows, and places a complete new metadata block at the end of the
 * last section. AssemblyIdentity converts between its fields and the textual full name,
 * independently of any image.
 */
#include "server/mods/runtime/assembly_metadata.hpp"

#include <openssl/sha.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "native/errors.hpp"

namespace Halyard::Relay::Server::Mods::Runtime {

namespace {

// Takes a fragment without a full stop, since the prefix and the stop are added here. Being
// noreturn, it can end a function such as rvaToOffset that has no value to return.
[[noreturn]] void bad(const std::string& what) { throw InvalidDataException("Invalid assembly file: " + what + "."); }

// Little-endian read. The position is compared with the size before the subtraction, so a huge
// offset taken from the file can't wrap round and pass the check.
std::uint16_t u16(std::span<const std::uint8_t> b, std::size_t at) {
  if (at > b.size() || b.size() - at < 2) bad("truncated");
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
// Each byte is widened before the shift; a plain int would overflow when a top byte of 0x80 or
// more moves up 24 bits.
std::uint32_t u32(std::span<const std::uint8_t> b, std::size_t at) {
  if (at > b.size() || b.size() - at < 4) bad("truncated");
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) | (static_cast<std::uint32_t>(b[at + 3]) << 24);
}
// The low word comes first, and both halves get their bounds check from u32.
std::uint64_t u64(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::uint64_t>(u32(b, at)) | (static_cast<std::uint64_t>(u32(b, at + 4)) << 32);
}
// Writes in place without a bounds check, so the caller must have sized the buffer to at least at
// + 4 bytes.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(v >> (8 * i));
}
// Stores the low 16 bits and drops the rest, with the same demand on the caller as put32.
void put16(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
// Keeps only the low 16 bits of the value; the caller picks this width only where computeWidths
// found two bytes enough.
void append16(std::vector<std::uint8_t>& b, std::uint32_t v) {
  b.push_back(static_cast<std::uint8_t>(v));
  b.push_back(static_cast<std::uint8_t>(v >> 8));
}
void append32(std::vector<std::uint8_t>& b, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}
// Rounds up to a multiple of a, which must not be zero: alignUp(9, 4) is 12 and alignUp(12, 4)
// stays 12. The division works for any a, not just powers of two.
constexpr std::uint64_t alignUp(std::uint64_t v, std::uint64_t a) { return (v + a - 1) / a * a; }

// ---- Table schema ----

// Column codes: fixed widths, heap indexes, simple indexes (kTable + table), coded indexes (kCoded + kind).
enum : int { k2 = 1, k4 = 2, kStr = 3, kGuid = 4, kBlob = 5, kTable = 100, kCoded = 200 };

// The values index the array in codedInfo, so both must keep the same order. kCodedKinds stays
// last because it serves as the count.
enum CodedKind : int {
  TypeDefOrRef, HasConstant, HasCustomAttribute, HasFieldMarshal, HasDeclSecurity, MemberRefParent,
  HasSemantics, MethodDefOrRef, MemberForwarded, Implementation, CustomAttributeType, ResolutionScope,
  TypeOrMethodDef, kCodedKinds
};

// A coded index packs a tag into its low tagBits bits, which selects a table from this list by
// position, and the row number into the bits above.
struct CodedInfo {
  int tagBits;
  std::vector<int> tables;  // -1 for unused tags
};

// Rows follow the order of CodedKind, and the numbers inside are table numbers as in schema. The
// array is built once, on the first call, and the reference stays valid afterwards.
const CodedInfo& codedInfo(int kind) {
  static const CodedInfo infos[kCodedKinds] = {
      {2, {0x02, 0x01, 0x1B}},
      {2, {0x04, 0x08, 0x17}},
      {5, {0x06, 0x04, 0x01, 0x02, 0x08, 0x09, 0x0A, 0x00, 0x0E, 0x17, 0x14, 0x11, 0x1A, 0x1B, 0x20, 0x23, 0x26, 0x27,
           0x28, 0x2A, 0x2C, 0x2B}},
      {1, {0x04, 0x08}},
      {2, {0x02, 0x06, 0x20}},
      {3, {0x02, 0x01, 0x1A, 0x06, 0x1B}},
      {1, {0x14, 0x17}},
      {1, {0x06, 0x0A}},
      {1, {0x04, 0x06}},
      {2, {0x26, 0x23, 0x27}},
      {3, {-1, -1, 0x06, 0x0A, -1}},
      {2, {0x00, 0x1A, 0x23, 0x01}},
      {1, {0x02, 0x06}},
  };
  // There is no range check: kind must lie below kCodedKinds, which holds for the codes that
  // schema builds with C.
  return infos[kind];
}

// Table numbers stay below 0x2D, so T yields 100 to 144 and can't run into the coded range from
// 200. T(0x04) is 104, and C(ResolutionScope) is 211.
constexpr int T(int table) { return kTable + table; }
constexpr int C(int kind) { return kCoded + kind; }

// One more than the highest table number, 0x2C. Arrays sized with it can't be indexed by a higher
// table, which is why Read rejects such a bit in the mask.
constexpr int kTableCount = 0x2D;
constexpr int kAssemblyTable = 0x20;
constexpr int kAssemblyRefTable = 0x23;

// Lists each table's columns in file order. Column numbers passed to Layout::cell, and the
// replacement rows built in Write, are positions in these lists, so a reordered entry would shift
// every later field of the row.
const std::vector<int>& schema(int table) {
  static const std::vector<int> tables[kTableCount] = {
      /*00 Module*/ {k2, kStr, kGuid, kGuid, kGuid},
      /*01 TypeRef*/ {C(ResolutionScope), kStr, kStr},
      /*02 TypeDef*/ {k4, kStr, kStr, C(TypeDefOrRef), T(0x04), T(0x06)},
      /*03 FieldPtr*/ {T(0x04)},
      /*04 Field*/ {k2, kStr, kBlob},
      /*05 MethodPtr*/ {T(0x06)},
      /*06 MethodDef*/ {k4, k2, k2, kStr, kBlob, T(0x08)},
      /*07 ParamPtr*/ {T(0x08)},
      /*08 Param*/ {k2, k2, kStr},
      /*09 InterfaceImpl*/ {T(0x02), C(TypeDefOrRef)},
      /*0A MemberRef*/ {C(MemberRefParent), kStr, kBlob},
      /*0B Constant*/ {k2, C(HasConstant), kBlob},
      /*0C CustomAttribute*/ {C(HasCustomAttribute), C(CustomAttributeType), kBlob},
      /*0D FieldMarshal*/ {C(HasFieldMarshal), kBlob},
      /*0E DeclSecurity*/ {k2, C(HasDeclSecurity), kBlob},
      /*0F ClassLayout*/ {k2, k4, T(0x02)},
      /*10 FieldLayout*/ {k4, T(0x04)},
      /*11 StandAloneSig*/ {kBlob},
      /*12 EventMap*/ {T(0x02), T(0x14)},
      /*13 EventPtr*/ {T(0x14)},
      /*14 Event*/ {k2, kStr, C(TypeDefOrRef)},
      /*15 PropertyMap*/ {T(0x02), T(0x17)},
      /*16 PropertyPtr*/ {T(0x17)},
      /*17 Property*/ {k2, kStr, kBlob},
      /*18 MethodSemantics*/ {k2, T(0x06), C(HasSemantics)},
      /*19 MethodImpl*/ {T(0x02), C(MethodDefOrRef), C(MethodDefOrRef)},
      /*1A ModuleRef*/ {kStr},
      /*1B TypeSpec*/ {kBlob},
      /*1C ImplMap*/ {k2, C(MemberForwarded), kStr, T(0x1A)},
      /*1D FieldRVA*/ {k4, T(0x04)},
      /*1E EncLog*/ {k4, k4},
      /*1F EncMap*/ {k4},
      /*20 Assembly*/ {k4, k2, k2, k2, k2, k4, kBlob, kStr, kStr},
      /*21 AssemblyProcessor*/ {k4},
      /*22 AssemblyOS*/ {k4, k4, k4},
      /*23 AssemblyRef*/ {k2, k2, k2, k2, k4, kBlob, kStr, kStr, kBlob},
      /*24 AssemblyRefProcessor*/ {k4, T(0x23)},
      /*25 AssemblyRefOS*/ {k4, k4, k4, T(0x23)},
      /*26 File*/ {k4, kStr, kBlob},
      /*27 ExportedType*/ {k4, k4, kStr, kStr, C(Implementation)},
      /*28 ManifestResource*/ {k4, k4, kStr, C(Implementation)},
      /*29 NestedClass*/ {T(0x02), T(0x02)},
      /*2A GenericParam*/ {k2, k2, C(TypeOrMethodDef), kStr},
      /*2B MethodSpec*/ {C(MethodDefOrRef), kBlob},
      /*2C GenericParamConstraint*/ {T(0x2A), C(TypeDefOrRef)},
  };
  return tables[table];
}

}  // namespace

// Named, not unnamed: AssemblyMetadata::Layout (declared in the header) holds them.
namespace MetadataLayout {

// Holds the fields of one section header. headerOffset is the file position of that header, kept
// so that Write can patch its sizes and flags in the output.
struct Section {
  std::size_t headerOffset;
  std::uint32_t virtualSize, virtualAddress, sizeOfRawData, pointerToRawData;
};

// Read has checked that offset and size lie within the metadata root, so Layout::heap can slice
// without checking again.
struct Stream {
  std::string name;
  std::uint32_t offset, size;  // relative to the metadata root
};

// Column widths for a heap-size flag byte and the row counts.
struct Widths {
  // For each table, the byte width of every column, either 2 or 4, in schema order.
  std::array<std::vector<std::uint8_t>, kTableCount> columns;
  // The sum of the widths above. It starts at zero because computeWidths adds to it column by
  // column.
  std::array<std::uint32_t, kTableCount> rowSize{};
};

}  // namespace MetadataLayout

namespace {

using MetadataLayout::Section;
using MetadataLayout::Stream;
using MetadataLayout::Widths;

// Derives the row layout from heap flags and row counts alone. Read uses it for the input and
// Write for the output, where only the heap flags may differ, so both sides follow one rule.
Widths computeWidths(std::uint8_t heapSizes, const std::array<std::uint32_t, 64>& rows) {
  Widths w;
  for (int t = 0; t < kTableCount; ++t) {
    for (int code : schema(t)) {
      // Two bytes is the starting value, which also covers k2; the branches below decide about the
      // other codes.
      std::uint8_t width = 2;
      if (code == k4) width = 4;
      else if (code == kStr) width = (heapSizes & 0x01) ? 4 : 2;
      else if (code == kGuid) width = (heapSizes & 0x02) ? 4 : 2;
      else if (code == kBlob) width = (heapSizes & 0x04) ? 4 : 2;
      else if (code >= kCoded) {
        // The tag takes bits away from the row number, so the largest table the index can point to
        // decides the width. With 2 tag bits the limit is 1 << 14: 16383 rows still fit two bytes,
        // 16384 need four. With 5 tag bits the limit is 2048.
        const CodedInfo& info = codedInfo(code - kCoded);
        std::uint32_t most = 0;
        for (int table : info.tables) {
          // Tags marked -1 point to no table and must not be used as an array index.
          if (table >= 0) most = std::max(most, rows[static_cast<std::size_t>(table)]);
        }
        width = most < (1u << (16 - info.tagBits)) ? 2 : 4;
      } else if (code >= kTable) {
        // Row numbers count from 1 with 0 meaning none, so a table of exactly 65535 rows still
        // fits a two-byte index.
        width = rows[static_cast<std::size_t>(code - kTable)] > 0xFFFF ? 4 : 2;
      }
      w.columns[static_cast<std::size_t>(t)].push_back(width);
      w.rowSize[static_cast<std::size_t>(t)] += width;
    }
  }
  return w;
}

}  // namespace

// Positions and sizes found by Read. They describe the bytes in file_, which the setters leave
// alone, so Write can still decode unchanged cells through them after an edit.
struct AssemblyMetadata::Layout {
  std::size_t optionalHeaderOffset = 0;
  bool pe32Plus = false;
  std::size_t dataDirectoryOffset = 0;
  std::vector<Section> sections;
  std::size_t cliHeaderOffset = 0;
  std::size_t metadataOffset = 0;  // file offset of the metadata root
  std::uint32_t metadataSize = 0;
  // Write copies the root up to this point and takes the two bytes just before it as the stream
  // count.
  std::size_t streamHeadersOffset = 0;  // relative to the root: where the stream headers begin
  std::vector<Stream> streams;
  // Positions in streams, or -1 where the file has no such stream. Read insists on the tables
  // stream, but either heap may be absent.
  int tablesStream = -1, stringsStream = -1, blobStream = -1;
  // Covers the fixed header, the row counts and any extra data, so Write can copy all of it as one
  // block.
  std::size_t tablesHeaderSize = 0;  // bytes of the tables stream before the first table
  std::uint8_t heapSizes = 0;
  std::uint64_t valid = 0;
  // Has 64 entries because the mask of present tables has 64 bits; absent tables keep a count of
  // zero.
  std::array<std::uint32_t, 64> rows{};
  std::array<std::size_t, kTableCount> tableOffset{};  // file offsets
  Widths widths;

  // An absent stream gives an empty span. readString and readBlob then accept index 0 and reject
  // any other.
  std::span<const std::uint8_t> heap(std::span<const std::uint8_t> file, int stream) const {
    if (stream < 0) return {};
    const Stream& s = streams[static_cast<std::size_t>(stream)];
    return file.subspan(metadataOffset + s.offset, s.size);
  }
  // Finds a cell by skipping whole rows and then the columns before it; row counts from 0. With
  // narrow indexes an Assembly row takes 22 bytes, and its name, column 7, starts at 4 + 4 * 2 + 4
  // + 2 = 18. The caller must keep row below the table's count, since the reads check only the end
  // of the file.
  std::uint32_t cell(std::span<const std::uint8_t> file, int table, std::uint32_t row, std::size_t column) const {
    const auto t = static_cast<std::size_t>(table);
    std::size_t at = tableOffset[t] + static_cast<std::size_t>(row) * widths.rowSize[t];
    for (std::size_t c = 0; c < column; ++c) at += widths.columns[t][c];
    return widths.columns[t][column] == 2 ? u16(file, at) : u32(file, at);
  }
};

namespace {

// Maps an address in the loaded image to a file position through the section that holds the whole
// range. With a section at address 0x2000 and raw data at 0x200, address 0x2050 becomes offset
// 0x250.
std::size_t rvaToOffset(const AssemblyMetadata::Layout& layout, std::uint32_t rva, std::uint32_t size,
                        std::size_t fileSize) {
  for (const Section& s : layout.sections) {
    if (rva < s.virtualAddress) continue;
    // Held in 64 bits so that adding size below can't wrap round.
    const std::uint64_t rel = rva - s.virtualAddress;
    // Measured against the raw size, not the virtual one, because the tail that exists only in
    // memory has no bytes in the file.
    if (rel + size > s.sizeOfRawData) continue;
    const std::uint64_t at = s.pointerToRawData + rel;
    if (at + size > fileSize) bad("a section lies beyond the end of the file");
    return static_cast<std::size_t>(at);
  }
  bad("an RVA lies outside every section");
}

// Index 0 is the empty string and the empty blob whatever the heap's first byte holds.
std::string readString(std::span<const std::uint8_t> heap, std::uint32_t index) {
  if (index == 0) return {};
  // The check comes before memchr, whose length is then at least 1 and ends at the heap's last
  // byte.
  if (index >= heap.size()) bad("a string index lies outside the string heap");
  const auto* begin = heap.data() + index;
  const auto* end = static_cast<const std::uint8_t*>(std::memchr(begin, 0, heap.size() - index));
  if (!end) bad("an unterminated string");
  return std::string(reinterpret_cast<const char*>(begin), static_cast<std::size_t>(end - begin));
}

// The top bits of the first byte tell how long the length prefix is: 0 for one byte, 10 for two,
// 110 for four, with big-endian length bits after them. The bytes 0x81 0x2C give (1 << 8) | 0x2C,
// a blob of 300 bytes. Any other pattern is rejected.
std::vector<std::uint8_t> readBlob(std::span<const std::uint8_t> heap, std::uint32_t index) {
  if (index == 0) return {};
  if (index >= heap.size()) bad("a blob index lies outside the blob heap");
  std::size_t at = index;
  const std::uint8_t first = heap[at];
  std::size_t length = 0;
  if ((first & 0x80) == 0) {
    length = first;
    at += 1;
  } else if ((first & 0xC0) == 0x80) {
    if (heap.size() - at < 2) bad("a truncated blob length");
    length = (static_cast<std::size_t>(first & 0x3F) << 8) | heap[at + 1];
    at += 2;
  } else if ((first & 0xE0) == 0xC0) {
    if (heap.size() - at < 4) bad("a truncated blob length");
    length = (static_cast<std::size_t>(first & 0x1F) << 24) | (static_cast<std::size_t>(heap[at + 1]) << 16) |
             (static_cast<std::size_t>(heap[at + 2]) << 8) | heap[at + 3];
    at += 4;
  } else {
    bad("a malformed blob length");
  }
  // Compares with what is left after the prefix; adding length to at instead could pass the end
  // unnoticed.
  if (length > heap.size() - at) bad("a blob runs past the blob heap");
  return std::vector<std::uint8_t>(heap.begin() + static_cast<std::ptrdiff_t>(at),
                                   heap.begin() + static_cast<std::ptrdiff_t>(at + length));
}

// Puts a backslash before the characters that carry meaning in a full name, so that ParseFullName
// gets the same text back.
void appendEscaped(std::string& out, std::string_view name) {
  for (char c : name) {
    if (c == ',' || c == '=' || c == '"' || c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
}

// Strips spaces and tabs only. Text made up of nothing else gives an empty string.
std::string trim(std::string_view s) {
  const auto b = s.find_first_not_of(" \t");
  if (b == std::string_view::npos) return {};
  const auto e = s.find_last_not_of(" \t");
  return std::string(s.substr(b, e - b + 1));
}

// Returns -1 for a character that is no hex digit, which parseHex turns into an exception.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte, high digit first, in either case: "b7" gives 11 * 16 + 7 = 183. Empty
// text gives an empty vector, so callers that need a certain length must check it themselves.
std::vector<std::uint8_t> parseHex(std::string_view text, std::string_view what) {
  if (text.size() % 2 != 0) throw ArgumentException("The " + std::string(what) + " is not valid hexadecimal.", "fullName");
  std::vector<std::uint8_t> out;
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hexValue(text[i]), lo = hexValue(text[i + 1]);
    if (hi < 0 || lo < 0) throw ArgumentException("The " + std::string(what) + " is not valid hexadecimal.", "fullName");
    out.push_back(static_cast<std::uint8_t>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

// ---- AssemblyIdentity ----

std::vector<std::uint8_t> AssemblyIdentity::PublicKeyToken() const {
  // Without a key there is no token; FullName prints this empty result as null.
  if (PublicKeyOrToken.empty()) return {};
  // Eight bytes count as a finished token only when the flag doesn't mark them as a full key. A
  // flagged value is hashed whatever its length.
  if (!(Flags & kPublicKeyFlag) && PublicKeyOrToken.size() == 8) return PublicKeyOrToken;
  std::uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(PublicKeyOrToken.data(), PublicKeyOrToken.size(), digest);
  // The token is the last eight bytes of the SHA-1 digest in reverse order, so digest byte 19
  // comes first and byte 12 last.
  std::vector<std::uint8_t> token(digest + SHA_DIGEST_LENGTH - 8, digest + SHA_DIGEST_LENGTH);
  std::reverse(token.begin(), token.end());
  return token;
}

// Builds the display form that ParseFullName reads. A full public key appears only as its token,
// so parsing the result gives the token and not the key.
std::string AssemblyIdentity::FullName() const {
  std::string out;
  appendEscaped(out, Name);
  out += ", Version=" + std::to_string(Version[0]) + "." + std::to_string(Version[1]) + "." +
         std::to_string(Version[2]) + "." + std::to_string(Version[3]);
  out += ", Culture=";
  // An empty culture is written as the word neutral, and ParseFullName turns that word back into
  // an empty string.
  if (Culture.empty()) out += "neutral";
  else appendEscaped(out, Culture);
  out += ", PublicKeyToken=";
  const auto token = PublicKeyToken();
  if (token.empty()) {
    out += "null";
  } else {
    static constexpr char kHex[] = "0123456789abcdef";
    for (std::uint8_t b : token) {
      // High half first, so the byte 0xB7 becomes the letters b and 7.
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
    }
  }
  if (Flags & kRetargetableFlag) out += ", Retargetable=Yes";
  // The content type is a field of several bits, so it is masked and compared as a whole rather
  // than tested as a single flag.
  if ((Flags & kContentTypeMask) == kWindowsRuntimeContentType) out += ", ContentType=WindowsRuntime";
  return out;
}

// Splits at unescaped commas first, then reads the first part as the name and the others as
// key=value pairs. Keys may come in any order; one it doesn't know is ignored, but a part without
// an equals sign is an error.
AssemblyIdentity AssemblyIdentity::ParseFullName(std::string_view fullName) {
  std::vector<std::string> parts(1);
  for (std::size_t i = 0; i < fullName.size(); ++i) {
    const char c = fullName[i];
    // An escaped character is taken literally and its backslash dropped, so "A\,B,
    // Culture=neutral" splits into "A,B" and " Culture=neutral". A lone backslash at the very end
    // is kept as it is.
    if (c == '\\' && i + 1 < fullName.size()) {
      parts.back().push_back(fullName[++i]);
    } else if (c == ',') {
      parts.emplace_back();
    } else {
      parts.back().push_back(c);
    }
  }
  AssemblyIdentity id;
  id.Name = trim(parts[0]);
  if (id.Name.empty()) throw ArgumentException("The assembly name is empty.", "fullName");
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const auto eq = parts[i].find('=');
    if (eq == std::string::npos) throw ArgumentException("The assembly name is not valid.", "fullName");
    const std::string key = trim(std::string_view(parts[i]).substr(0, eq));
    const std::string value = trim(std::string_view(parts[i]).substr(eq + 1));
    // Keys match regardless of case, while the values compared below, such as neutral, null and
    // Yes, must match exactly. The cast to unsigned char is needed because tolower is undefined
    // for negative values.
    auto is = [&](std::string_view k) {
      return key.size() == k.size() && std::equal(key.begin(), key.end(), k.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
             });
    };
    if (is("Version")) {
      std::size_t pos = 0;
      // Accepts one to four components and leaves the others untouched: "1.2" sets the first two
      // only. A trailing dot leaves an empty last part, which is rejected.
      for (int n = 0; n < 4 && pos <= value.size(); ++n) {
        const auto dot = value.find('.', pos);
        const std::string part = value.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        // The limit of five digits is tested before stoul runs, so the conversion can't overflow;
        // the last test then cuts 65536 to 99999.
        if (part.empty() || part.size() > 5 || part.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(part) > 0xFFFF) {
          throw ArgumentException("The assembly version is not valid.", "fullName");
        }
        id.Version[static_cast<std::size_t>(n)] = static_cast<std::uint16_t>(std::stoul(part));
        if (dot == std::string::npos) break;
        pos = dot + 1;
        // Reached only when another dot follows the fourth component, as in "1.2.3.4.5".
        if (n == 3) throw ArgumentException("The assembly version is not valid.", "fullName");
      }
    } else if (is("Culture")) {
      id.Culture = value == "neutral" ? std::string() : value;
    } else if (is("PublicKeyToken")) {
      if (value != "null") {
        id.PublicKeyOrToken = parseHex(value, "public key token");
        if (id.PublicKeyOrToken.size() != 8) throw ArgumentException("The public key token is not valid.", "fullName");
      }
      // Marks the bytes as a token, so that PublicKeyToken returns them as they are instead of
      // hashing them.
      id.Flags &= ~kPublicKeyFlag;
    } else if (is("PublicKey")) {
      if (value != "null") {
        id.PublicKeyOrToken = parseHex(value, "public key");
        id.Flags |= kPublicKeyFlag;
      }
    } else if (is("Retargetable")) {
      if (value == "Yes") id.Flags |= kRetargetableFlag;
    } else if (is("ContentType")) {
      // Clears the whole content type field before setting it, leaving the other flags as they
      // were.
      if (value == "WindowsRuntime") id.Flags = (id.Flags & ~kContentTypeMask) | kWindowsRuntimeContentType;
    }
  }
  return id;
}

// ---- Reading ----

AssemblyMetadata::AssemblyMetadata() : layout_(std::make_unique<Layout>()) {}
// The special members are defined here, after Layout, because destroying the unique_ptr that holds
// it requires the complete type.
AssemblyMetadata::AssemblyMetadata(AssemblyMetadata&&) noexcept = default;
AssemblyMetadata& AssemblyMetadata::operator=(AssemblyMetadata&&) noexcept = default;
AssemblyMetadata::~AssemblyMetadata() = default;

// Loads the whole file into memory and hands it to Read, so failures to open or read surface as
// file exceptions and malformed content as InvalidDataException.
AssemblyMetadata AssemblyMetadata::ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw FileNotFoundException("Could not open assembly file '" + path + "'.", path);
  // The extra parentheses round the first iterator keep the line from being parsed as a function
  // declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw IOException("Could not read assembly file '" + path + "'.");
  return Read(bytes);
}

// Works strictly from the outside in, as each step finds its position through the one before: PE
// headers, sections, CLI header, metadata root, streams, tables, and finally rows. Any
// inconsistency throws, so a returned object has a complete Layout.
AssemblyMetadata AssemblyMetadata::Read(std::span<const std::uint8_t> input) {
  AssemblyMetadata md;
  // The object keeps its own copy because Write needs the bytes later, when the caller's buffer
  // may be gone. The span below views this copy.
  md.file_.assign(input.begin(), input.end());
  const std::span<const std::uint8_t> f(md.file_);
  Layout& L = *md.layout_;

  // DOS and PE headers.
  if (f.size() < 0x40 || f[0] != 'M' || f[1] != 'Z') bad("no DOS header");
  // The position of the PE header comes from the file itself, so the read that follows relies on
  // the bounds check in u32.
  const std::size_t pe = u32(f, 0x3C);
  if (u32(f, pe) != 0x00004550) bad("no PE signature");
  const std::size_t coff = pe + 4;
  const std::uint16_t sectionCount = u16(f, coff + 2);
  const std::uint16_t optionalSize = u16(f, coff + 16);
  L.optionalHeaderOffset = coff + 20;
  const std::uint16_t magic = u16(f, L.optionalHeaderOffset);
  if (magic == 0x10B) L.pe32Plus = false;
  else if (magic == 0x20B) L.pe32Plus = true;
  else bad("an unknown optional header");
  // The count of data directories sits 16 bytes further on in PE32+, whose optional header has
  // wider fields before it.
  const std::size_t dirCountAt = L.optionalHeaderOffset + (L.pe32Plus ? 108 : 92);
  L.dataDirectoryOffset = dirCountAt + 4;
  const std::uint32_t dirCount = u32(f, dirCountAt);
  // The CLI header is directory entry 14, so at least 15 entries must exist, and all of them must
  // fit within the declared optional header. Write also relies on this when it patches entry 4.
  if (dirCount < 15 || dirCount > 16 ||
      L.dataDirectoryOffset + std::size_t{dirCount} * 8 > L.optionalHeaderOffset + optionalSize) {
    bad("no CLI header directory");
  }
  // Section headers follow the optional header directly and take 40 bytes each; its declared size
  // is used because it varies.
  const std::size_t sectionTable = L.optionalHeaderOffset + optionalSize;
  if (sectionTable + std::size_t{sectionCount} * 40 > f.size()) bad("a truncated section table");
  for (std::size_t i = 0; i < sectionCount; ++i) {
    const std::size_t h = sectionTable + i * 40;
    L.sections.push_back({h, u32(f, h + 8), u32(f, h + 12), u32(f, h + 16), u32(f, h + 20)});
  }

  // CLI header and metadata root.
  const std::uint32_t cliRva = u32(f, L.dataDirectoryOffset + 14 * 8);
  // Each directory entry is 8 bytes, an address followed by a size.
  const std::uint32_t cliSize = u32(f, L.dataDirectoryOffset + 14 * 8 + 4);
  if (cliRva == 0 || cliSize < 72) bad("no CLI header");
  L.cliHeaderOffset = rvaToOffset(L, cliRva, 72, f.size());
  const std::uint32_t mdRva = u32(f, L.cliHeaderOffset + 8);
  L.metadataSize = u32(f, L.cliHeaderOffset + 12);
  if (L.metadataSize < 20) bad("no metadata");
  L.metadataOffset = rvaToOffset(L, mdRva, L.metadataSize, f.size());
  // Further reads of the root go through this span, so they are held to the metadata's own size
  // and not just the file's.
  const auto root = f.subspan(L.metadataOffset, L.metadataSize);
  if (u32(root, 0) != 0x424A5342) bad("no metadata signature");
  const std::uint32_t versionLength = u32(root, 12);
  if (versionLength > 255 || 16 + std::size_t{versionLength} + 4 > root.size()) bad("a bad metadata version");
  // The version text has a variable length: with 12 bytes the flags start at 28, the stream count
  // at 30 and the stream headers at 32.
  const std::size_t flagsAt = 16 + versionLength;
  const std::uint16_t streamCount = u16(root, flagsAt + 2);
  std::size_t at = flagsAt + 4;
  L.streamHeadersOffset = at;
  for (std::size_t i = 0; i < streamCount; ++i) {
    Stream s{{}, u32(root, at), u32(root, at + 4)};
    at += 8;
    // A name may take at most 32 bytes with its terminator, so up to 31 characters. The smaller
    // limit applies when the root ends sooner.
    const std::size_t limit = std::min(root.size(), at + 32);
    std::size_t end = at;
    while (end < limit && root[end] != 0) ++end;
    if (end >= limit) bad("a bad stream name");
    s.name.assign(reinterpret_cast<const char*>(root.data() + at), end - at);
    // Names are padded with zeros to a multiple of four: "#~" needs 3 bytes and takes 4,
    // "#Strings" needs 9 and takes 12.
    at += alignUp(end - at + 1, 4);
    // The offset is checked first, so the subtraction can't go below zero, and no sum of two file
    // values can wrap.
    if (s.offset > root.size() || s.size > root.size() - s.offset) bad("a stream lies outside the metadata");
    const int index = static_cast<int>(L.streams.size());
    // Should a name occur twice, the later stream is the one used.
    if (s.name == "#~" || s.name == "#-") L.tablesStream = index;
    else if (s.name == "#Strings") L.stringsStream = index;
    else if (s.name == "#Blob") L.blobStream = index;
    L.streams.push_back(std::move(s));
  }
  if (L.tablesStream < 0) bad("no metadata tables");

  // Tables header and row counts.
  const Stream& ts = L.streams[static_cast<std::size_t>(L.tablesStream)];
  const auto tables = root.subspan(ts.offset, ts.size);
  // The guard keeps the index in range for a tiny stream; the read of the mask on the next line
  // then throws for it.
  L.heapSizes = tables.size() > 6 ? tables[6] : 0;
  L.valid = u64(tables, 8);
  std::size_t pos = 24;
  for (int t = 0; t < 64; ++t) {
    // Row counts are stored only for tables whose bit is set, so pos moves on only for those. With
    // bits 0 and 2 set, the counts stand at 24 and 28.
    if (!(L.valid >> t & 1)) continue;
    if (t >= kTableCount) bad("an unknown metadata table");
    L.rows[static_cast<std::size_t>(t)] = u32(tables, pos);
    pos += 4;
  }
  if (L.heapSizes & 0x20) pos += 4;  // extra data of uncompressed tables
  L.tablesHeaderSize = pos;
  // Needs all the row counts, since the width of a column may depend on a table that comes later.
  L.widths = computeWidths(L.heapSizes, L.rows);
  // Kept in 64 bits because a row count times a row size can exceed 32 bits.
  std::uint64_t offset = pos;
  for (int t = 0; t < kTableCount; ++t) {
    const auto i = static_cast<std::size_t>(t);
    // Tables lie one after another in number order, and an absent one takes no space. The clamp
    // matters when the header alone already passes the stream's end; the check below then throws
    // in the first round.
    L.tableOffset[i] = L.metadataOffset + ts.offset + static_cast<std::size_t>(std::min<std::uint64_t>(offset, ts.size));
    offset += std::uint64_t{L.rows[i]} * L.widths.rowSize[i];
    if (offset > ts.size) bad("the metadata tables run past their stream");
  }

  // Identity and references.
  if (L.rows[kAssemblyTable] < 1) bad("no assembly manifest");
  const auto strings = L.heap(f, L.stringsStream);
  const auto blobs = L.heap(f, L.blobStream);
  auto& id = md.identity_;
  // Versions start at column 1 here because column 0 holds another four-byte value, while in
  // AssemblyRef they start at column 0.
  for (std::size_t v = 0; v < 4; ++v) id.Version[v] = static_cast<std::uint16_t>(L.cell(f, kAssemblyTable, 0, 1 + v));
  id.Flags = L.cell(f, kAssemblyTable, 0, 5);
  id.PublicKeyOrToken = readBlob(blobs, L.cell(f, kAssemblyTable, 0, 6));
  // This row holds a full key and not a token, so the flag is set to make PublicKeyToken hash it.
  if (!id.PublicKeyOrToken.empty()) id.Flags |= AssemblyIdentity::kPublicKeyFlag;
  id.Name = readString(strings, L.cell(f, kAssemblyTable, 0, 7));
  id.Culture = readString(strings, L.cell(f, kAssemblyTable, 0, 8));
  const std::uint32_t refCount = L.rows[kAssemblyRefTable];
  // The count can't be absurdly large here: each row takes at least 20 bytes and the tables were
  // found to fit their stream.
  md.references_.reserve(refCount);
  for (std::uint32_t r = 0; r < refCount; ++r) {
    AssemblyIdentity ref;
    for (std::size_t v = 0; v < 4; ++v) ref.Version[v] = static_cast<std::uint16_t>(L.cell(f, kAssemblyRefTable, r, v));
    ref.Flags = L.cell(f, kAssemblyRefTable, r, 4);
    ref.PublicKeyOrToken = readBlob(blobs, L.cell(f, kAssemblyRefTable, r, 5));
    ref.Name = readString(strings, L.cell(f, kAssemblyRefTable, r, 6));
    // Column 8, the last blob, isn't decoded; Write copies its index from the input row.
    ref.Culture = readString(strings, L.cell(f, kAssemblyRefTable, r, 7));
    md.references_.push_back(std::move(ref));
  }
  md.referenceChanged_.assign(refCount, false);
  return md;
}

// Reports the size in the input, or 0 without a string heap. Names set later don't count until the
// written result is read again.
std::size_t AssemblyMetadata::StringHeapSize() const noexcept {
  return layout_->stringsStream < 0 ? 0 : layout_->streams[static_cast<std::size_t>(layout_->stringsStream)].size;
}
// Bit 0 of the heap flags selects four-byte string indexes; it too describes the input.
bool AssemblyMetadata::WideStringIndexes() const noexcept { return (layout_->heapSizes & 0x01) != 0; }

// ---- Changing ----

void AssemblyMetadata::SetIdentity(std::string simpleName, const std::array<std::uint16_t, 4>& version) {
  // Makes the assembly a culture-neutral one without a public key. The key bytes and their flag go
  // together, since PublicKeyToken looks at both; the other flags stay. The image itself changes
  // only in Write.
  identity_.Name = std::move(simpleName);
  identity_.Version = version;
  identity_.Culture.clear();
  identity_.PublicKeyOrToken.clear();
  identity_.Flags &= ~AssemblyIdentity::kPublicKeyFlag;
  identityChanged_ = true;
}

// Replaces one reference as a whole, so fields the caller wants to keep must be in the value
// passed. The index follows the order of the rows in the input.
void AssemblyMetadata::SetReference(std::size_t index, AssemblyIdentity reference) {
  if (index >= references_.size()) throw ArgumentOutOfRangeException("index");
  references_[index] = std::move(reference);
  referenceChanged_[index] = true;
}

// ---- Writing ----

std::vector<std::uint8_t> AssemblyMetadata::Write() const {
  // Without changes the result is an exact copy of the input, including the checksum and
  // certificate that a rewrite would drop.
  const bool anyReference = std::find(referenceChanged_.begin(), referenceChanged_.end(), true) != referenceChanged_.end();
  if (!identityChanged_ && !anyReference) return file_;
  const std::span<const std::uint8_t> f(file_);
  const Layout& L = *layout_;

  // Heaps grow at their ends, so every existing index stays valid.
  auto heapCopy = [&](int stream) {
    const auto h = L.heap(f, stream);
    std::vector<std::uint8_t> out(h.begin(), h.end());
    // Keeps position 0 taken when the heap is missing or empty. The first added entry would
    // otherwise get index 0, which means empty.
    if (out.empty()) out.push_back(0);
    return out;
  };
  std::vector<std::uint8_t> strings = heapCopy(L.stringsStream);
  std::vector<std::uint8_t> blobs = heapCopy(L.blobStream);
  auto addString = [&](const std::string& s) -> std::uint32_t {
    if (s.empty()) return 0;
    // The current end of the heap becomes the index. In a heap of 100 bytes, "Abc" gets index 100
    // and the heap grows to 104 with its terminator.
    const auto index = static_cast<std::uint32_t>(strings.size());
    strings.insert(strings.end(), s.begin(), s.end());
    strings.push_back(0);
    return index;
  };
  auto addBlob = [&](const std::vector<std::uint8_t>& b) -> std::uint32_t {
    if (b.empty()) return 0;
    const auto index = static_cast<std::uint32_t>(blobs.size());
    const std::size_t n = b.size();
    // Picks the shortest length prefix that readBlob understands: 300 is 0x12C and becomes 0x81
    // 0x2C, while 16384 is the first length to need four bytes.
    if (n < 0x80) {
      blobs.push_back(static_cast<std::uint8_t>(n));
    } else if (n < 0x4000) {
      blobs.push_back(static_cast<std::uint8_t>(0x80 | (n >> 8)));
      blobs.push_back(static_cast<std::uint8_t>(n));
    } else {
      blobs.push_back(static_cast<std::uint8_t>(0xC0 | (n >> 24)));
      blobs.push_back(static_cast<std::uint8_t>(n >> 16));
      blobs.push_back(static_cast<std::uint8_t>(n >> 8));
      blobs.push_back(static_cast<std::uint8_t>(n));
    }
    blobs.insert(blobs.end(), b.begin(), b.end());
    return index;
  };

  // Replacement rows.
  std::vector<std::uint32_t> assemblyRow;
  if (identityChanged_) {
    const auto& id = identity_;
    // The values must stand in the column order of schema for table 0x20. Column 0 is taken over
    // from the input because the identity doesn't hold it.
    assemblyRow = {L.cell(f, kAssemblyTable, 0, 0), id.Version[0], id.Version[1], id.Version[2], id.Version[3],
                   id.Flags, addBlob(id.PublicKeyOrToken), addString(id.Name), addString(id.Culture)};
  }
  // An empty entry means the row is unchanged and its cells come from the input.
  std::vector<std::vector<std::uint32_t>> refRows(references_.size());
  for (std::size_t r = 0; r < references_.size(); ++r) {
    if (!referenceChanged_[r]) continue;
    const auto& ref = references_[r];
    // Same order as schema for table 0x23, with the undecoded last column copied over. Its blob
    // index still holds because the heap has only grown.
    refRows[r] = {ref.Version[0], ref.Version[1], ref.Version[2], ref.Version[3], ref.Flags,
                  addBlob(ref.PublicKeyOrToken), addString(ref.Name), addString(ref.Culture),
                  L.cell(f, kAssemblyRefTable, static_cast<std::uint32_t>(r), 8)};
  }
  // Padding comes after the last addition and before the widths are chosen, as the final sizes
  // decide them.
  strings.resize(alignUp(strings.size(), 4), 0);
  blobs.resize(alignUp(blobs.size(), 4), 0);
  std::uint8_t heapSizes = L.heapSizes;
  // A padded heap of 65532 bytes keeps two-byte indexes, one of 65536 switches to four. The bits
  // are only ever set, so an input that already uses wide indexes keeps them.
  if (strings.size() > 0xFFFF) heapSizes |= 0x01;
  if (blobs.size() > 0xFFFF) heapSizes |= 0x04;
  const Widths widths = computeWidths(heapSizes, L.rows);

  // Tables stream: the old header with the new heap-size flags, then every row in the new widths.
  const Stream& ts = L.streams[static_cast<std::size_t>(L.tablesStream)];
  std::vector<std::uint8_t> tables(f.begin() + static_cast<std::ptrdiff_t>(L.metadataOffset + ts.offset),
                                   f.begin() + static_cast<std::ptrdiff_t>(L.metadataOffset + ts.offset + L.tablesHeaderSize));
  // Byte 6 must agree with the widths used below, or a reader would cut the rows at the wrong
  // places. The row counts in the copied header still hold, as no row is added or removed.
  tables[6] = heapSizes;
  for (int t = 0; t < kTableCount; ++t) {
    const auto ti = static_cast<std::size_t>(t);
    // Every row of every table is written again, because one heap growing past its limit changes
    // the width of columns in many tables. The values stay the same.
    for (std::uint32_t r = 0; r < L.rows[ti]; ++r) {
      const std::vector<std::uint32_t>* replaced = nullptr;
      // Only the first Assembly row is replaced, the same one that Read decodes.
      if (t == kAssemblyTable && r == 0 && !assemblyRow.empty()) replaced = &assemblyRow;
      if (t == kAssemblyRefTable && !refRows[r].empty()) replaced = &refRows[r];
      for (std::size_t c = 0; c < widths.columns[ti].size(); ++c) {
        const std::uint32_t v = replaced ? (*replaced)[c] : L.cell(f, t, r, c);
        if (widths.columns[ti][c] == 2) append16(tables, v);
        else append32(tables, v);
      }
    }
  }
  tables.resize(alignUp(tables.size(), 4), 0);

  // Metadata root: the old header and stream order, new sizes and offsets.
  std::vector<std::uint8_t> md(f.begin() + static_cast<std::ptrdiff_t>(L.metadataOffset),
                               f.begin() + static_cast<std::ptrdiff_t>(L.metadataOffset + L.streamHeadersOffset));
  // Streams in their old order; a heap the file lacked is added at the end.
  std::vector<std::pair<std::string, std::span<const std::uint8_t>>> streams;
  // The pairs hold views and not copies, so tables, strings and blobs must not change size from
  // here until the body has been put together.
  for (std::size_t i = 0; i < L.streams.size(); ++i) {
    const int si = static_cast<int>(i);
    streams.emplace_back(L.streams[i].name, si == L.tablesStream    ? std::span<const std::uint8_t>(tables)
                                            : si == L.stringsStream ? std::span<const std::uint8_t>(strings)
                                            : si == L.blobStream    ? std::span<const std::uint8_t>(blobs)
                                                                    : L.heap(f, si));
  }
  if (L.stringsStream < 0) streams.emplace_back("#Strings", strings);
  if (L.blobStream < 0) streams.emplace_back("#Blob", blobs);
  put16(md, L.streamHeadersOffset - 2, static_cast<std::uint32_t>(streams.size()));
  // Stream offsets count from the metadata root, so the full size of the headers, including any
  // added heap, must be known before the first stream is placed.
  std::size_t headerSize = md.size();
  for (const auto& s : streams) headerSize += 8 + alignUp(s.first.size() + 1, 4);
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> placed;
  for (const auto& [name, content] : streams) {
    // Records the size before the padding that follows; the heaps and the tables were already
    // padded above.
    placed.emplace_back(static_cast<std::uint32_t>(headerSize + body.size()), static_cast<std::uint32_t>(content.size()));
    body.insert(body.end(), content.begin(), content.end());
    body.resize(alignUp(body.size(), 4), 0);
  }
  for (std::size_t i = 0; i < streams.size(); ++i) {
    append32(md, placed[i].first);
    append32(md, placed[i].second);
    const auto& name = streams[i].first;
    md.insert(md.end(), name.begin(), name.end());
    // Adds the terminator and the padding at once: "#~" gets 2 zeros and "#Strings" gets 4.
    md.resize(md.size() + alignUp(name.size() + 1, 4) - name.size(), 0);
  }
  md.insert(md.end(), body.begin(), body.end());

  // The last section grows to hold the new metadata; what followed it in the file (a certificate) goes.
  if (L.sections.empty()) bad("no sections");
  const Section& last = L.sections.back();
  // Growing the last section must not run into another one, in memory or in the file. It therefore
  // needs the highest address and the highest raw position, with the raw data of every other
  // section ending before it starts.
  for (const Section& s : L.sections) {
    if (s.virtualAddress > last.virtualAddress || s.pointerToRawData > last.pointerToRawData ||
        (&s != &last && std::uint64_t{s.pointerToRawData} + s.sizeOfRawData > last.pointerToRawData)) {
      throw InvalidDataException("Invalid assembly file: its last section is not the last in the image.");
    }
  }
  const std::uint32_t fileAlignment = u32(f, L.optionalHeaderOffset + 36);
  const std::uint32_t sectionAlignment = u32(f, L.optionalHeaderOffset + 32);
  // Both must be powers of two; a value ANDed with itself minus one is zero just for those. The
  // zero tests also protect the divisions in alignUp.
  if (fileAlignment == 0 || fileAlignment > 0x10000 || sectionAlignment == 0 || (fileAlignment & (fileAlignment - 1)) ||
      (sectionAlignment & (sectionAlignment - 1))) {
    bad("a bad alignment");
  }
  // The grown file is no larger than the input and the new metadata (plus alignment).
  if (std::max(last.virtualSize, last.sizeOfRawData) > f.size()) bad("a last section larger than the file");
  // The new metadata starts past both the raw and the virtual extent, so it covers neither file
  // data nor memory expected to be zero. With sizes 0x5A4 virtual and 0x600 raw it starts at
  // 0x600; 0x300 bytes of metadata give a virtual size of 0x900 and, with a file alignment of
  // 0x200, a raw size of 0xA00.
  const std::uint64_t within = alignUp(std::max(last.virtualSize, last.sizeOfRawData), 16);
  const std::uint64_t virtualSize = within + md.size();
  const std::uint64_t rawSize = alignUp(virtualSize, fileAlignment);
  const std::uint64_t rva = last.virtualAddress + within;
  // These sums are stored in 32-bit header fields, so larger values would be cut off.
  if (last.pointerToRawData + rawSize > 0xFFFFFFFFu || rva + virtualSize > 0xFFFFFFFFu) bad("the image grows too large");
  // The last section starts inside the file, and the headers patched below survive the truncation.
  const std::size_t patched = std::max({last.headerOffset + 40, L.cliHeaderOffset + 72,
                                        L.dataDirectoryOffset + 15 * 8, L.optionalHeaderOffset + 68});
  if (last.pointerToRawData > f.size() || last.pointerToRawData + rawSize < patched) bad("a misplaced last section");
  std::vector<std::uint8_t> out(f.begin(), f.begin() + static_cast<std::ptrdiff_t>(std::min<std::uint64_t>(
                                                          f.size(), last.pointerToRawData + last.sizeOfRawData)));
  // The zeros fill the gap up to the new metadata and the padding after it.
  out.resize(static_cast<std::size_t>(last.pointerToRawData + rawSize), 0);
  // The old metadata stays where it was, but nothing points to it once the CLI header is patched
  // below, and other data in the section keeps its address.
  std::copy(md.begin(), md.end(), out.begin() + static_cast<std::ptrdiff_t>(last.pointerToRawData + within));
  put32(out, last.headerOffset + 8, static_cast<std::uint32_t>(virtualSize));
  put32(out, last.headerOffset + 16, static_cast<std::uint32_t>(rawSize));
  // Readable initialised data, never discarded.
  put32(out, last.headerOffset + 36, (u32(f, last.headerOffset + 36) | 0x40000040u) & ~0x02000000u);
  // The image size must cover the enlarged section, rounded up to the section alignment.
  put32(out, L.optionalHeaderOffset + 56,
        static_cast<std::uint32_t>(alignUp(last.virtualAddress + virtualSize, sectionAlignment)));  // SizeOfImage
  // The old checksum no longer matches the changed bytes; zero stands for none.
  put32(out, L.optionalHeaderOffset + 64, 0);  // checksum
  // The certificate table lay behind the last section and was cut off, so its directory entry must
  // not point there any more.
  put32(out, L.dataDirectoryOffset + 4 * 8, 0);  // certificate table
  put32(out, L.dataDirectoryOffset + 4 * 8 + 4, 0);
  // The CLI header stays in place; only its address and size for the metadata change.
  put32(out, L.cliHeaderOffset + 8, static_cast<std::uint32_t>(rva));
  put32(out, L.cliHeaderOffset + 12, static_cast<std::uint32_t>(md.size()));
  // Applies when the new identity has no key. If only references changed, the strong-name flag and
  // the signature entry stay as read.
  if (identityChanged_ && identity_.PublicKeyOrToken.empty()) {
    put32(out, L.cliHeaderOffset + 16, u32(f, L.cliHeaderOffset + 16) & ~0x8u);  // no strong-name signature
    put32(out, L.cliHeaderOffset + 32, 0);
    put32(out, L.cliHeaderOffset + 36, 0);
  }
  return out;
}

// Builds the image before opening the target, so an exception from Write leaves an existing file
// at that path untouched. Opening then truncates it.
void AssemblyMetadata::WriteFile(const std::string& path) const {
  const auto bytes = Write();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw IOException("Could not create '" + path + "'.");
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw IOException("Could not write '" + path + "'.");
}

}  // namespace Halyard::Relay::Server::Mods::Runtime
