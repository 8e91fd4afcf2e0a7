// Save slots: the key of one save (the world's global data, a player by user GUID, an area, a cell)
// and its file name under the save root, with the escaping of area and cell names in those paths
// (`SlotNames`) and one lock per slot (`SlotLocks`). SaveSlot and SlotNames are pure: any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "server/persistence/save_partition.hpp"

namespace Halyard::Relay::Persistence {

// Area and cell names in file names: kept bytes are '-', '0'-'9', 'A'-'Z', '_' and 'a'-'z'; every
// other byte of the UTF-8 text is "%XX" (upper-case hex). A result that is a device name (CON,
// PRN, AUX, NUL, COM1-9, LPT1-9, any case) gets its first character escaped too.
struct SlotNames {
  // An empty text is refused (argument error, parameter "raw"). Ill-formed UTF-8 encodes as U+FFFD.
  static std::string Encode(std::string_view raw);
  // Only the canonical form of a non-empty text decodes; false for anything else.
  static bool TryDecode(std::string_view name, std::string& raw);
  static bool IsKept(std::uint8_t byte) noexcept;
  static void AppendEscaped(std::string& builder, std::uint8_t byte);
};

class SaveSlot {
 public:
  // A path part (one escaped name) holds 1 to this many bytes on the file systems we write to.
  static constexpr std::size_t MaxPathPartBytes = 255;
  // Decoded names longer than this many UTF-16 code units cannot become a UTF-16 inline string.
  static constexpr std::size_t MaxNameUtf16Units = 127;

  SaveSlot() = default;  // the Global slot

  static SaveSlot Global() { return {}; }
  static SaveSlot ForPlayer(const Core::Guid& userGuid);
  static SaveSlot ForArea(const AreaId& area);
  static SaveSlot ForCell(const FullCellId& cell);
  // Global, Area and Cell partitions; any other layer: argument error (parameter "partition").
  static SaveSlot ForWorldPartition(const SavePartition& partition);

  SaveLayer Layer() const noexcept { return layer_; }
  const Core::Guid& UserGuid() const noexcept { return userGuid_; }
  const AreaId& Area() const noexcept { return area_; }
  const CellId& Cell() const noexcept { return cell_; }

  // The path relative to the save root, '/'-separated, without extension. Throws for an unknown
  // layer (invalid operation), an empty area or cell name (argument error "raw") and a name whose
  // escaped form is longer than MaxPathPartBytes (invalid operation).
  std::string Stem() const;
  // Whether Stem() succeeds: a defined layer and each escaped name 1 to MaxPathPartBytes bytes.
  bool IsStorable() const;
  // The primary file's name relative to the save root: Stem() + ".sav".
  std::string ToString() const { return Stem() + ".sav"; }

  // Maps a '/'-separated relative path ending in ".sav" back to its slot (area and cell names in
  // UTF-16 form); false for any path that is not a slot's canonical file name.
  static bool TryParse(std::string_view relativePath, SaveSlot& slot);

  std::uint32_t GetHashCode() const noexcept;
  friend bool operator==(const SaveSlot&, const SaveSlot&) noexcept = default;

 private:
  SaveLayer layer_ = SaveLayer::Global;
  Core::Guid userGuid_;
  AreaId area_;
  CellId cell_;
};

}  // namespace Halyard::Relay::Persistence

template <>
struct std::hash<Halyard::Relay::Persistence::SaveSlot> {
  std::size_t operator()(const Halyard::Relay::Persistence::SaveSlot& s) const noexcept { return s.GetHashCode(); }
};

namespace Halyard::Relay::Persistence {

// One mutual-exclusion lock per slot, made on first use and kept for the process's life. Take the
// returned lock after Get returned: the registry lock is never held across file work.
class SlotLocks {
 public:
  std::mutex& Get(const SaveSlot& slot);

 private:
  std::mutex registry_;
  // Keyed by the slot's significant bytes, not by the slot with its two 256-byte names: a world of
  // many cells keeps one small entry per cell it ever saved.
  std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks_;
};

}  // namespace Halyard::Relay::Persistence
