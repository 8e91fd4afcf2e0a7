// The save archive: a zip (no encryption, no comment) holding "metadata.json" then "content.json",
// built and read wholly in memory through libzip. Entry times are fixed (1980-01-01 00:00), so equal
// inputs pack to equal bytes. Pure functions: any thread.
#pragma once

#include <functional>
#include <iosfwd>
#include <memory>
#include <span>
#include <string_view>
#include <utility>

#include "server/game/module/save_options.hpp"
#include "server/persistence/save_format.hpp"

namespace Halyard::Relay::Persistence {

struct SaveArchiveEntries {
  Bytes Metadata;
  Bytes Content;
};

class SaveArchive {
 public:
  static constexpr std::string_view MetadataEntry = "metadata.json";
  static constexpr std::string_view ContentEntry = "content.json";
  // Entries declaring more than this many bytes are refused before they are inflated.
  static constexpr std::uint64_t MaxEntryBytes = 1ull << 30;

  // Fastest: deflate 1; Optimal: deflate 6; SmallestSize: deflate 9; NoCompression: stored.
  static Bytes Pack(std::span<const std::uint8_t> metadata, std::span<const std::uint8_t> content,
                    CompressionLevel level);
  // The same archive with the content handed over in pieces (`content` calls its argument with
  // each piece, in order): deflated as they come, so the whole content is never held at once.
  using ContentPieces = std::function<void(const std::function<void(std::span<const std::uint8_t>)>&)>;
  static Bytes PackPieces(std::span<const std::uint8_t> metadata, const ContentPieces& content,
                          CompressionLevel level);
  // Pack into a stream the caller owns (left open).
  static void Write(std::ostream& stream, std::span<const std::uint8_t> metadata,
                    std::span<const std::uint8_t> content, CompressionLevel level);

  // Both entries, looked up by exact name; other entries are ignored. Every failure is
  // InvalidDataException: libzip's own text for a damaged archive (not a zip, truncated, bad CRC),
  // "Not a Halyard save file: the archive has no '<name>'." for a missing entry.
  static SaveArchiveEntries Read(std::span<const std::uint8_t> archive);
  static SaveArchiveEntries Read(std::istream& stream);

  // An archive opened for reading, for callers that want single entries.
  class Opened {
   public:
    explicit Opened(std::span<const std::uint8_t> archive);
    ~Opened();
    Opened(const Opened&) = delete;
    Opened& operator=(const Opened&) = delete;
    struct Handle;

   private:
    friend class SaveArchive;
    std::unique_ptr<Handle> handle_;
  };
  static Bytes ReadEntry(Opened& archive, std::string_view name);
};

}  // namespace Halyard::Relay::Persistence
