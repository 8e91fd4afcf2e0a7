/*
 * Packs a save's metadata and content into a two-entry zip held in memory, and unpacks such a zip
 * with its sizes and checksums verified. On the way in, non-empty data to be compressed is
 * deflated with zlib first and offered to libzip through a callback source, while stored or empty
 * data goes in as a plain buffer. libzip then writes the headers when the archive is closed, and
 * only after that are the finished bytes read back. On the way out, an opened archive is kept
 * behind a handle and each entry is located, checked against the size limit and read to its end.
 * Much of the care goes into who frees a libzip source, which changes hands at several calls.
 */
#include "server/persistence/save_archive.hpp"

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <istream>
#include <iterator>
#include <ostream>
#include <string>

#include "native/errors.hpp"

namespace Halyard::Relay::Persistence {

// Named, not unnamed: SaveArchive::Opened::Handle holds them, and a member of a class with linkage
// must not have a type local to one file.
namespace ZipHandles {
// Gives up one reference; libzip frees the source when the last one is gone. `packWith` relies on
// this, holding a reference beside the archive's.
struct SourceDeleter {
  void operator()(zip_source_t* source) const noexcept { zip_source_free(source); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceDeleter>;

// Discarding drops the archive without writing anything, which suits error paths. An archive that
// was closed successfully is already freed, so it must be released from its pointer first.
struct ArchiveDeleter {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveDeleter>;
}  // namespace ZipHandles

namespace {

// 1980-01-01 00:00 in MS-DOS form: the earliest time a zip entry can hold.
constexpr zip_uint16_t kDosTime = 0;
// The year counts from 1980 in the bits from 9 up, the month starts at bit 5 and the day at bit 0,
// giving 33. With a fixed time, the entries do not depend on the clock.
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

// Takes over the error: the text is copied before `zip_error_fini`, which may free the string it
// came from.
[[noreturn]] void throwZip(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  throw InvalidDataException(text);
}

[[noreturn]] void throwArchive(zip_t* archive) {
  throw InvalidDataException(zip_strerror(archive));
}

using ZipHandles::ArchivePtr;
using ZipHandles::SourcePtr;

// zlib's deflate level for a level (0 for stored).
int deflateLevel(CompressionLevel level) {
  switch (level) {
    case CompressionLevel::NoCompression: return 0;
    case CompressionLevel::Optimal: return 6;
    case CompressionLevel::SmallestSize: return 9;
    case CompressionLevel::Fastest: return 1;
  }
  // Reached by a value outside the enumeration, such as one cast from a number.
  throw ArgumentOutOfRangeException("level", "Unknown compression level " +
                                                 std::to_string(static_cast<std::int32_t>(level)) + ".");
}

// An entry's data deflated by zlib directly, at zlib's default memory level (8). libzip 1.7 deflates
// at memory level 9, which made packing save content up to 1.9 times as slow as zlib alone for no
// smaller output. Given data whose stat names its method, CRC and sizes, libzip copies it as it is
// and still writes every header; the attributes give the header the level's flag bits and version
// exactly as libzip's own deflate would.
struct DeflatedEntry {
  // `Data` holds the deflated bytes, whereas `Size` and `Crc` describe the data before deflating,
  // as a zip header requires. `Offset` is how far libzip has read into `Data`.
  Bytes Data;
  zip_uint64_t Size = 0;
  zip_uint32_t Crc = 0;
  zip_uint16_t Flags = 0;
  std::size_t Offset = 0;
  zip_error_t Error;
};

// The callback libzip drives to read a `DeflatedEntry`, which arrives as `userdata`. Once a source
// has been made from it, the source owns the entry and the free command deletes it.
zip_int64_t deflatedEntrySource(void* userdata, void* data, zip_uint64_t length, zip_source_cmd_t command) {
  auto* entry = static_cast<DeflatedEntry*>(userdata);
  switch (command) {
    // Rewinds, so that the source can be opened and read again from the start.
    case ZIP_SOURCE_OPEN: entry->Offset = 0; return 0;
    case ZIP_SOURCE_READ: {
      // Capped at what is left, so the read after the last byte returns 0, which libzip takes as
      // the end of the data.
      const std::size_t n =
          static_cast<std::size_t>(std::min<zip_uint64_t>(length, entry->Data.size() - entry->Offset));
      if (n > 0) std::memcpy(data, entry->Data.data() + entry->Offset, n);
      entry->Offset += n;
      return static_cast<zip_int64_t>(n);
    }
    case ZIP_SOURCE_CLOSE: return 0;
    case ZIP_SOURCE_STAT: {
      auto* stat = static_cast<zip_stat_t*>(data);
      zip_stat_init(stat);
      // Only fields named in `valid` are believed. The method, CRC and both sizes must all be
      // there for libzip to copy the data instead of compressing it.
      stat->valid =
          ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
      stat->size = entry->Size;
      stat->comp_size = entry->Data.size();
      stat->comp_method = ZIP_CM_DEFLATE;
      stat->crc = entry->Crc;
      stat->encryption_method = ZIP_EM_NONE;
      return sizeof(zip_stat_t);
    }
    case ZIP_SOURCE_GET_FILE_ATTRIBUTES: {
      if (length < sizeof(zip_file_attributes_t)) {
        zip_error_set(&entry->Error, ZIP_ER_INVAL, 0);
        return -1;
      }
      auto* attributes = static_cast<zip_file_attributes_t*>(data);
      attributes->valid |= ZIP_FILE_ATTRIBUTES_VERSION_NEEDED | ZIP_FILE_ATTRIBUTES_GENERAL_PURPOSE_BIT_FLAGS;
      // 20 stands for version 2.0 of the zip format, the one that deflate needs.
      attributes->version_needed = 20;
      attributes->general_purpose_bit_flags = entry->Flags;
      // The mask names the bits this source decides, 1 and 2; libzip keeps charge of the other
      // flag bits.
      attributes->general_purpose_bit_mask = 0x0006;
      return sizeof(zip_file_attributes_t);
    }
    case ZIP_SOURCE_ERROR: return zip_error_to_data(&entry->Error, data, length);
    case ZIP_SOURCE_FREE:
      zip_error_fini(&entry->Error);
      delete entry;
      return 0;
    // The list ends at -1. A command handled above has to be named here too, or libzip will not
    // count on it.
    case ZIP_SOURCE_SUPPORTS:
      return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                            ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, ZIP_SOURCE_GET_FILE_ATTRIBUTES, -1);
    default: zip_error_set(&entry->Error, ZIP_ER_OPNOTSUPP, 0); return -1;
  }
}

// Raw deflate (no zlib header) of `data` at `level`, with its CRC-32 and the flag bits libzip gives
// that level (bit 2 for 1 and 2, bit 1 for 8 and 9).
std::unique_ptr<DeflatedEntry> deflateEntry(std::span<const std::uint8_t> data, int level) {
  auto entry = std::make_unique<DeflatedEntry>();
  zip_error_init(&entry->Error);
  entry->Size = data.size();
  // Level 1 gives 4 (bit 2), level 6 gives 0 and level 9 gives 2 (bit 1).
  entry->Flags = level < 3 ? 2 << 1 : level > 7 ? 1 << 1 : 0;
  z_stream stream{};
  // The negative window size is what asks zlib for raw deflate, the form a zip entry holds.
  if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw InvalidDataException("zlib could not start deflating a save entry.");
  }
  // The bound is normally enough for the whole output, so the growth in the loop is a fallback.
  entry->Data.resize(deflateBound(&stream, static_cast<uLong>(std::min<std::size_t>(data.size(), ULONG_MAX))));
  uLong crc = crc32(0, nullptr, 0);
  std::size_t in = 0;
  int result = Z_OK;
  for (;;) {
    if (stream.avail_in == 0 && in < data.size()) {
      // zlib counts input in a 32-bit `uInt`, so large data goes in by pieces of at most 1 GiB:
      // 2.5 GiB is fed as 1, 1 and 0.5 GiB.
      const std::size_t chunk = std::min<std::size_t>(data.size() - in, std::size_t{1} << 30);
      stream.next_in = const_cast<Bytef*>(data.data() + in);
      stream.avail_in = static_cast<uInt>(chunk);
      crc = crc32(crc, data.data() + in, static_cast<uInt>(chunk));
      in += chunk;
    }
    // deflate needs free output space to make progress. `next_out` is set again on every pass
    // because a resize may move the buffer.
    if (stream.total_out == entry->Data.size()) entry->Data.resize(entry->Data.size() * 2 + 64);
    stream.next_out = entry->Data.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(std::min<std::size_t>(entry->Data.size() - stream.total_out, UINT_MAX));
    // Z_FINISH is passed only once the last chunk has been handed over; earlier it would end the
    // stream too soon. Z_OK means there is more to do, and any other result leaves the loop.
    result = deflate(&stream, in == data.size() ? Z_FINISH : Z_NO_FLUSH);
    if (result != Z_OK) break;
  }
  const std::size_t written = stream.total_out;
  deflateEnd(&stream);
  if (result != Z_STREAM_END) throw InvalidDataException("zlib could not deflate a save entry.");
  entry->Data.resize(written);
  entry->Crc = static_cast<zip_uint32_t>(crc);
  return entry;
}

// Raw deflate of content handed over in pieces, as deflateEntry makes of the same bytes at once:
// zlib's output does not depend on how its input is split.
std::unique_ptr<DeflatedEntry> deflatePieces(const SaveArchive::ContentPieces& pieces, int level) {
  auto entry = std::make_unique<DeflatedEntry>();
  zip_error_init(&entry->Error);
  entry->Flags = level < 3 ? 2 << 1 : level > 7 ? 1 << 1 : 0;
  z_stream stream{};
  if (deflateInit2(&stream, level, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    throw InvalidDataException("zlib could not start deflating a save entry.");
  }
  // `pieces` runs the caller's code, which may throw, so the zlib state is freed by a destructor
  // on every way out.
  struct End {
    z_stream* stream;
    ~End() { deflateEnd(stream); }
  } end{&stream};
  entry->Data.resize(std::size_t{64} << 10);
  // Makes sure there is output space before each deflate call. A full buffer doubles, from 64 KiB
  // to 128, 256 and so on, since the total size is not known ahead.
  const auto room = [&] {
    if (stream.total_out == entry->Data.size()) entry->Data.resize(entry->Data.size() * 2);
    stream.next_out = entry->Data.data() + stream.total_out;
    stream.avail_out = static_cast<uInt>(std::min<std::size_t>(entry->Data.size() - stream.total_out, UINT_MAX));
  };
  uLong crc = crc32(0, nullptr, 0);
  pieces([&](std::span<const std::uint8_t> data) {
    // Counted as the pieces arrive; `PackPieces` reads a total of zero as empty content.
    entry->Size += data.size();
    for (std::size_t in = 0; in < data.size();) {
      const std::size_t chunk = std::min<std::size_t>(data.size() - in, std::size_t{1} << 30);
      stream.next_in = const_cast<Bytef*>(data.data() + in);
      stream.avail_in = static_cast<uInt>(chunk);
      crc = crc32(crc, data.data() + in, static_cast<uInt>(chunk));
      in += chunk;
      // The piece must be used up before the callback returns, because `next_in` points straight
      // into the caller's memory.
      while (stream.avail_in > 0) {
        room();
        if (deflate(&stream, Z_NO_FLUSH) != Z_OK) throw InvalidDataException("zlib could not deflate a save entry.");
      }
    }
  });
  // All input is consumed by now, but zlib may still hold output back. The finishing loop drains
  // it, and Z_OK there only means that the buffer filled up and another round is needed.
  stream.next_in = nullptr;
  stream.avail_in = 0;
  int result = Z_OK;
  while (result == Z_OK) {
    room();
    result = deflate(&stream, Z_FINISH);
  }
  if (result != Z_STREAM_END) throw InvalidDataException("zlib could not deflate a save entry.");
  entry->Data.resize(stream.total_out);
  entry->Crc = static_cast<zip_uint32_t>(crc);
  return entry;
}

// Adds data deflated already.
void addDeflated(zip_t* archive, std::string_view name, std::unique_ptr<DeflatedEntry> entry) {
  // Until this call succeeds `entry` still belongs to the unique pointer, so a failure frees it
  // there.
  zip_source_t* source = zip_source_function(archive, deflatedEntrySource, entry.get());
  if (!source) throwArchive(archive);
  entry.release();  // the source frees it
  const zip_int64_t index = zip_file_add(archive, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    // libzip takes the source over only when the add succeeds. After a failure it has to be freed
    // here, and that also deletes the deflated entry.
    zip_source_free(source);
    throwArchive(archive);
  }
  if (zip_file_set_dostime(archive, static_cast<zip_uint64_t>(index), kDosTime, kDosDate, 0) != 0) throwArchive(archive);
}

// Stored data is not copied: the source points at `data`, which must stay valid until the archive
// is closed. `packWith` closes it before returning, so its callers' spans live long enough.
void addEntry(zip_t* archive, std::string_view name, std::span<const std::uint8_t> data, CompressionLevel level) {
  const int deflate = deflateLevel(level);
  zip_source_t* source = nullptr;
  if (deflate == 0 || data.empty()) {
    // Stored (libzip stores an empty entry at every level).
    source = zip_source_buffer(archive, data.data(), data.size(), 0);
  } else {
    std::unique_ptr<DeflatedEntry> entry = deflateEntry(data, deflate);
    source = zip_source_function(archive, deflatedEntrySource, entry.get());
    if (source) entry.release();  // the source frees it
  }
  if (!source) throwArchive(archive);
  const zip_int64_t index = zip_file_add(archive, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    throwArchive(archive);
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  int result = 0;
  // Data deflated above gets no method set, as its source already declares one.
  if (deflate == 0) {
    result = zip_set_file_compression(archive, entry, ZIP_CM_STORE, 0);
  } else if (data.empty()) {
    result = zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, static_cast<zip_uint32_t>(deflate));
  }
  if (result != 0 || zip_file_set_dostime(archive, entry, kDosTime, kDosDate, 0) != 0) throwArchive(archive);
}

}  // namespace

namespace {

// The archive of the metadata entry and whatever `addContent` adds.
Bytes packWith(std::span<const std::uint8_t> metadata, CompressionLevel level,
               const std::function<void(zip_t*)>& addContent) {
  zip_error_t error;
  zip_error_init(&error);
  // A growable buffer that libzip owns and writes the archive into.
  SourcePtr buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) throwZip(&error);
  ArchivePtr archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) throwZip(&error);
  zip_source_keep(buffer.get());  // the archive's close would free it otherwise; the bytes are read after
  addEntry(archive.get(), SaveArchive::MetadataEntry, metadata, level);
  // Called exactly once and after the metadata, so metadata is the archive's first entry.
  addContent(archive.get());
  // The entries are read from their sources and written only here. After a failed close the
  // archive still exists, so its error can be read and its pointer then discards it.
  if (zip_close(archive.get()) != 0) throwArchive(archive.get());
  archive.release();  // closed: nothing left to discard

  zip_stat_t stat;
  zip_stat_init(&stat);
  // Following the close, the buffer source holds the finished archive, and its stat gives the
  // length to allocate.
  if (zip_source_stat(buffer.get(), &stat) != 0 || zip_source_open(buffer.get()) != 0) {
    throw InvalidDataException(zip_error_strerror(zip_source_error(buffer.get())));
  }
  Bytes out(static_cast<std::size_t>(stat.size));
  const zip_int64_t read = zip_source_read(buffer.get(), out.data(), out.size());
  zip_source_close(buffer.get());
  // A short read counts as a failure, so a truncated archive is never returned.
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    throw InvalidDataException(zip_error_strerror(zip_source_error(buffer.get())));
  }
  zip_error_fini(&error);
  return out;
}

}  // namespace

Bytes SaveArchive::Pack(std::span<const std::uint8_t> metadata, std::span<const std::uint8_t> content,
                        CompressionLevel level) {
  return packWith(metadata, level, [&](zip_t* archive) { addEntry(archive, ContentEntry, content, level); });
}

// When deflating, the content is never held whole in its uncompressed form; only the compressed
// bytes pile up.
Bytes SaveArchive::PackPieces(std::span<const std::uint8_t> metadata, const ContentPieces& content,
                              CompressionLevel level) {
  const int deflate = deflateLevel(level);
  if (deflate == 0) {
    // Stored as it is: the entry is the whole content anyway.
    Bytes whole;
    content([&](std::span<const std::uint8_t> piece) { whole.insert(whole.end(), piece.begin(), piece.end()); });
    return Pack(metadata, whole, level);
  }
  std::unique_ptr<DeflatedEntry> entry = deflatePieces(content, deflate);
  // Empty content takes the route of `Pack`, so it yields the same archive whichever of the two
  // methods was called.
  if (entry->Size == 0) return Pack(metadata, {}, level);
  // Moving the entry out is fine because `packWith` runs this callback once.
  return packWith(metadata, level, [&](zip_t* archive) { addDeflated(archive, ContentEntry, std::move(entry)); });
}

void SaveArchive::Write(std::ostream& stream, std::span<const std::uint8_t> metadata,
                        std::span<const std::uint8_t> content, CompressionLevel level) {
  // Packed completely first, so a packing error leaves the stream untouched.
  const Bytes bytes = Pack(metadata, content, level);
  stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!stream) throw IOException("The save archive could not be written to its stream.");
}

struct SaveArchive::Opened::Handle {
  SourcePtr source;
  ArchivePtr archive;
};

// The bytes are not copied, so they must outlive this object. Should opening fail, the source
// still belongs to the handle and is freed with it.
SaveArchive::Opened::Opened(std::span<const std::uint8_t> bytes) : handle_(std::make_unique<Handle>()) {
  zip_error_t error;
  zip_error_init(&error);
  handle_->source.reset(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
  if (!handle_->source) throwZip(&error);
  // The consistency check makes libzip compare the headers with one another on opening and refuse
  // an archive where they disagree.
  zip_t* archive = zip_open_from_source(handle_->source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) throwZip(&error);
  // The archive owns the source from here on; it frees it when discarded.
  handle_->source.release();
  handle_->archive.reset(archive);
  zip_error_fini(&error);
}

// Defined here, where `Handle` is a complete type, as its unique pointer needs for deletion.
SaveArchive::Opened::~Opened() = default;

Bytes SaveArchive::ReadEntry(Opened& opened, std::string_view name) {
  zip_t* archive = opened.handle_->archive.get();
  // Raw matching compares the name's bytes as they are stored, without converting encodings.
  const zip_int64_t index = zip_name_locate(archive, std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) {
    throw InvalidDataException("Not a Halyard save file: the archive has no '" + std::string(name) + "'.");
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) throwArchive(archive);
  if (!(stat.valid & ZIP_STAT_SIZE)) throwArchive(archive);
  // Checked before the buffer is allocated, so a damaged size field cannot demand an enormous
  // allocation.
  if (stat.size > MaxEntryBytes) {
    throw InvalidDataException("The save archive's entry '" + std::string(name) + "' declares " +
                               std::to_string(stat.size) + " bytes, more than the " +
                               std::to_string(MaxEntryBytes) + " a save entry may hold.");
  }
  zip_file_t* file = zip_fopen_index(archive, static_cast<zip_uint64_t>(index), 0);
  if (!file) throwArchive(archive);
  Bytes out(static_cast<std::size_t>(stat.size));
  std::size_t done = 0;
  // Read one byte past the declared size, so that data longer than declared fails and the
  // end-of-entry checks (CRC) run.
  std::uint8_t extra = 0;
  for (;;) {
    void* target = done < out.size() ? static_cast<void*>(out.data() + done) : static_cast<void*>(&extra);
    // For a 10-byte entry the loop asks for up to 10 bytes, then for 1 more. A result of 0 ends it
    // normally, while a byte received means the entry is longer than declared.
    const zip_uint64_t want = done < out.size() ? out.size() - done : 1;
    const zip_int64_t got = zip_fread(file, target, want);
    if (got < 0) {
      std::string text = zip_file_strerror(file);
      zip_fclose(file);
      throw InvalidDataException(text);
    }
    if (got == 0) break;
    if (done >= out.size()) {
      zip_fclose(file);
      throw InvalidDataException("The save archive's entry '" + std::string(name) + "' holds more than it declares.");
    }
    done += static_cast<std::size_t>(got);
  }
  // Closing returns an error code instead of setting one on the archive, which is why it is
  // wrapped in a `zip_error_t` below.
  const int closed = zip_fclose(file);
  if (done != out.size()) {
    throw InvalidDataException("The save archive's entry '" + std::string(name) + "' is shorter than it declares.");
  }
  if (closed != 0) {
    zip_error_t error;
    zip_error_init_with_code(&error, closed);
    throwZip(&error);
  }
  return out;
}

// Both entries are required: a missing or damaged one throws, so no half-filled result is
// returned.
SaveArchiveEntries SaveArchive::Read(std::span<const std::uint8_t> bytes) {
  Opened opened(bytes);
  SaveArchiveEntries entries;
  entries.Metadata = ReadEntry(opened, MetadataEntry);
  entries.Content = ReadEntry(opened, ContentEntry);
  return entries;
}

SaveArchiveEntries SaveArchive::Read(std::istream& stream) {
  const Bytes bytes{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
  if (stream.bad()) throw IOException("The save archive could not be read from its stream.");
  return Read(bytes);
}

}  // namespace Halyard::Relay::Persistence
