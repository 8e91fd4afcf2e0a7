#include "server/persistence/save_archive.hpp"

#include <zip.h>

#include <istream>
#include <iterator>
#include <ostream>
#include <string>

#include "native/errors.hpp"

namespace Halyard::Relay::Persistence {

namespace {

// 1980-01-01 00:00 in MS-DOS form: the earliest time a zip entry can hold.
constexpr zip_uint16_t kDosTime = 0;
constexpr zip_uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;

[[noreturn]] void throwZip(zip_error_t* error) {
  std::string text = zip_error_strerror(error);
  zip_error_fini(error);
  throw InvalidDataException(text);
}

[[noreturn]] void throwArchive(zip_t* archive) {
  throw InvalidDataException(zip_strerror(archive));
}

struct SourceDeleter {
  void operator()(zip_source_t* source) const noexcept { zip_source_free(source); }
};
using SourcePtr = std::unique_ptr<zip_source_t, SourceDeleter>;

struct ArchiveDeleter {
  void operator()(zip_t* archive) const noexcept { zip_discard(archive); }
};
using ArchivePtr = std::unique_ptr<zip_t, ArchiveDeleter>;

void addEntry(zip_t* archive, std::string_view name, std::span<const std::uint8_t> data, CompressionLevel level) {
  zip_source_t* source = zip_source_buffer(archive, data.data(), data.size(), 0);
  if (!source) throwArchive(archive);
  const zip_int64_t index = zip_file_add(archive, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8);
  if (index < 0) {
    zip_source_free(source);
    throwArchive(archive);
  }
  const auto entry = static_cast<zip_uint64_t>(index);
  int result = 0;
  switch (level) {
    case CompressionLevel::NoCompression: result = zip_set_file_compression(archive, entry, ZIP_CM_STORE, 0); break;
    case CompressionLevel::Optimal: result = zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 6); break;
    case CompressionLevel::SmallestSize: result = zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 9); break;
    case CompressionLevel::Fastest: result = zip_set_file_compression(archive, entry, ZIP_CM_DEFLATE, 1); break;
    default:
      throw ArgumentOutOfRangeException("level", "Unknown compression level " +
                                                     std::to_string(static_cast<std::int32_t>(level)) + ".");
  }
  if (result != 0 || zip_file_set_dostime(archive, entry, kDosTime, kDosDate, 0) != 0) throwArchive(archive);
}

}  // namespace

Bytes SaveArchive::Pack(std::span<const std::uint8_t> metadata, std::span<const std::uint8_t> content,
                        CompressionLevel level) {
  zip_error_t error;
  zip_error_init(&error);
  SourcePtr buffer(zip_source_buffer_create(nullptr, 0, 0, &error));
  if (!buffer) throwZip(&error);
  ArchivePtr archive(zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &error));
  if (!archive) throwZip(&error);
  zip_source_keep(buffer.get());  // the archive's close would free it otherwise; the bytes are read after
  addEntry(archive.get(), MetadataEntry, metadata, level);
  addEntry(archive.get(), ContentEntry, content, level);
  if (zip_close(archive.get()) != 0) throwArchive(archive.get());
  archive.release();  // closed: nothing left to discard

  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_source_stat(buffer.get(), &stat) != 0 || zip_source_open(buffer.get()) != 0) {
    throw InvalidDataException(zip_error_strerror(zip_source_error(buffer.get())));
  }
  Bytes out(static_cast<std::size_t>(stat.size));
  const zip_int64_t read = zip_source_read(buffer.get(), out.data(), out.size());
  zip_source_close(buffer.get());
  if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
    throw InvalidDataException(zip_error_strerror(zip_source_error(buffer.get())));
  }
  zip_error_fini(&error);
  return out;
}

void SaveArchive::Write(std::ostream& stream, std::span<const std::uint8_t> metadata,
                        std::span<const std::uint8_t> content, CompressionLevel level) {
  const Bytes bytes = Pack(metadata, content, level);
  stream.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!stream) throw IOException("The save archive could not be written to its stream.");
}

struct SaveArchive::Opened::Handle {
  SourcePtr source;
  ArchivePtr archive;
};

SaveArchive::Opened::Opened(std::span<const std::uint8_t> bytes) : handle_(std::make_unique<Handle>()) {
  zip_error_t error;
  zip_error_init(&error);
  handle_->source.reset(zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error));
  if (!handle_->source) throwZip(&error);
  zip_t* archive = zip_open_from_source(handle_->source.get(), ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) throwZip(&error);
  // The archive owns the source from here on; it frees it when discarded.
  handle_->source.release();
  handle_->archive.reset(archive);
  zip_error_fini(&error);
}

SaveArchive::Opened::~Opened() = default;

Bytes SaveArchive::ReadEntry(Opened& opened, std::string_view name) {
  zip_t* archive = opened.handle_->archive.get();
  const zip_int64_t index = zip_name_locate(archive, std::string(name).c_str(), ZIP_FL_ENC_RAW);
  if (index < 0) {
    throw InvalidDataException("Not a Halyard save file: the archive has no '" + std::string(name) + "'.");
  }
  zip_stat_t stat;
  zip_stat_init(&stat);
  if (zip_stat_index(archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0) throwArchive(archive);
  if (!(stat.valid & ZIP_STAT_SIZE)) throwArchive(archive);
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
