// The save system's settings and their binding from the configuration section "Save".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>

#include "server/core/host/configuration.hpp"

namespace Halyard::Core::Hosting {
class ServiceCollection;
}

namespace Halyard::Relay {

// Durations in ticks of 100 ns, the resolution of configured time spans.
using TimeSpan = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;

// Encodings of save content. Values outside the members are kept as configured; the save system
// decides what they mean.
enum class SaveFormatId : std::uint8_t { Json = 1 };

// Compression of the save archive's entries.
enum class CompressionLevel : std::int32_t { Optimal = 0, Fastest = 1, NoCompression = 2, SmallestSize = 3 };

struct SaveOptions {
  std::string RootPath = "saves";
  SaveFormatId Format = SaveFormatId::Json;
  CompressionLevel Compression = CompressionLevel::Fastest;
  TimeSpan AutosaveInterval = std::chrono::minutes(5);  // zero or negative turns autosave off
  TimeSpan ShutdownDrainTimeout = std::chrono::seconds(30);
  bool SegmentBackups = false;

  // Binds the keys present in `section` onto `options`, in the order RootPath, Format, Compression,
  // AutosaveInterval, ShutdownDrainTimeout, SegmentBackups. Absent keys, and empty texts except for
  // RootPath, keep what `options` holds. A text that does not convert raises
  // InvalidOperationException "Failed to convert configuration value '<text>' at '<path>' to type
  // '<type>'." with the conversion error nested inside it (std::rethrow_if_nested reaches it).
  static void BindSection(const Core::Hosting::ConfigurationSection& section, SaveOptions& options);

  // A record with its defaults, bound from the section "Save" of `configuration`.
  static SaveOptions Bind(const Core::Hosting::Configuration& configuration);
};

// Culture-independent time-span text: [ws][-]{d | [d.]hh:mm[:ss[.fffffff]] | d:hh:mm:ss[.fffffff]}[ws].
// None when the text is not of that form or a field is out of range.
std::optional<TimeSpan> parseTimeSpan(std::string_view text) noexcept;

namespace ConfigurationExtensions {

// Registers SaveOptions as a singleton bound from the section "Save" on its first resolution, so a bad
// value fails whoever reads the options first.
void ConfigureSaveOptions(Core::Hosting::ServiceCollection& services,
                          const Core::Hosting::Configuration& configuration);

}  // namespace ConfigurationExtensions

}  // namespace Halyard::Relay
