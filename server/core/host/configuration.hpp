// Layered key/value configuration: sources are applied in the order added and a later source wins per
// key. Keys are section paths joined by ':' ("Server:Port") and compare without regard to ASCII case.
// A JSON file contributes its scalar leaves (objects nest sections, array elements are numbered from
// 0); environment variables with a prefix contribute the rest of their name with "__" read as ':'.
// Values are kept as text and converted when bound, so a bad value is reported with the key that
// holds it; each key also remembers the source that set it last, so that a message can say where the
// value came from.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Halyard::Core::Hosting {

struct CaseInsensitiveLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const noexcept;
};

using ConfigurationData = std::map<std::string, std::string, CaseInsensitiveLess>;

class ConfigurationSection;

// An immutable snapshot of the merged sources.
class Configuration {
 public:
  Configuration() = default;
  explicit Configuration(ConfigurationData data) : data_(std::make_shared<const ConfigurationData>(std::move(data))) {}
  // `sources` maps a key to the name of the source that set its value.
  Configuration(ConfigurationData data, ConfigurationData sources)
      : data_(std::make_shared<const ConfigurationData>(std::move(data))),
        sources_(std::make_shared<const ConfigurationData>(std::move(sources))) {}

  // The value of a key, or none when no source set it.
  std::optional<std::string> get(std::string_view key) const;
  // True when the key has a value or any key lies below it.
  bool exists(std::string_view key) const;
  ConfigurationSection getSection(std::string_view key) const;
  const ConfigurationData& data() const noexcept;
  // The name of the source that set the key's value ("config.json", "environment variable
  // RELAY_Server__Port", "command line"), or none when no source set it or the source was not named.
  std::optional<std::string> sourceOf(std::string_view key) const;

 private:
  std::shared_ptr<const ConfigurationData> data_;
  std::shared_ptr<const ConfigurationData> sources_;
};

// A view of the keys below one path; the binders read option records through it.
class ConfigurationSection {
 public:
  ConfigurationSection(Configuration root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}

  const std::string& path() const noexcept { return path_; }
  bool exists() const { return root_.exists(path_); }
  std::optional<std::string> get(std::string_view key) const { return root_.get(fullKey(key)); }
  std::string fullKey(std::string_view key) const;
  std::optional<std::string> sourceOf(std::string_view key) const { return root_.sourceOf(fullKey(key)); }

  // Typed reads. A missing key gives none; a value that does not convert raises
  // InvalidOperationException naming the full key and the value.
  std::optional<std::string> getString(std::string_view key) const { return get(key); }
  std::optional<bool> getBool(std::string_view key) const;
  std::optional<std::int32_t> getInt32(std::string_view key) const;
  std::optional<double> getDouble(std::string_view key) const;

 private:
  Configuration root_;
  std::string path_;
};

class ConfigurationBuilder {
 public:
  // A required file that is missing raises IOException; text that is not one JSON object raises
  // FormatException; both name the file.
  ConfigurationBuilder& addJsonFile(const std::filesystem::path& path, bool optional = false);
  // JSON text given directly (tests, embedded defaults); `sourceName` names it in errors.
  ConfigurationBuilder& addJsonText(std::string_view text, std::string_view sourceName);
  // Every variable named `prefix` + key; "__" in the key stands for ':'. `environment` is an envp-style
  // list; null reads the process environment.
  ConfigurationBuilder& addEnvironmentVariables(std::string_view prefix, const char* const* environment = nullptr);
  // `sourceName` names the values' source in messages; empty leaves them unnamed.
  ConfigurationBuilder& addInMemory(std::vector<std::pair<std::string, std::string>> values,
                                    std::string_view sourceName = {});

  Configuration build() const { return Configuration(data_, sources_); }

 private:
  void set(std::string key, std::string value, std::string_view sourceName);

  ConfigurationData data_;
  ConfigurationData sources_;
};

// Converters shared by the binders; nullopt when the text is not of the type.
std::optional<bool> parseConfigBool(std::string_view text) noexcept;
std::optional<std::int32_t> parseConfigInt32(std::string_view text) noexcept;

}  // namespace Halyard::Core::Hosting
