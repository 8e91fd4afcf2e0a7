// Reads and rewrites the identity of a .NET assembly: the PE file, its CLI header and the metadata
// tables (compressed "#~" or uncompressed "#-"). Only the Assembly and AssemblyRef rows are read as
// records; a rewrite gives the assembly a new identity and new references, appends what that needs to
// the string and blob heaps (re-encoding every table when an index outgrows 16 bits) and places the
// grown metadata at the end of the last section, so every other RVA of the file stays valid.
//
// Every offset, count and index of the input is checked: a malformed file raises InvalidDataException.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Relay::Server::Mods::Runtime {

// An assembly's identity as stored in an Assembly or AssemblyRef row.
struct AssemblyIdentity {
  // Assembly and AssemblyRef flag bits this code interprets.
  static constexpr std::uint32_t kPublicKeyFlag = 0x0001;
  static constexpr std::uint32_t kRetargetableFlag = 0x0100;
  static constexpr std::uint32_t kContentTypeMask = 0x0E00;
  static constexpr std::uint32_t kWindowsRuntimeContentType = 0x0200;

  std::string Name;
  std::array<std::uint16_t, 4> Version{};
  std::string Culture;  // empty for neutral
  // The full public key when Flags has kPublicKeyFlag, otherwise an 8-byte token or nothing.
  std::vector<std::uint8_t> PublicKeyOrToken;
  std::uint32_t Flags = 0;

  // 8-byte token (last 8 bytes of the key's SHA-1, reversed), or empty when there is no key.
  std::vector<std::uint8_t> PublicKeyToken() const;
  // "Name, Version=a.b.c.d, Culture=neutral, PublicKeyToken=0123456789abcdef|null" as the runtime
  // prints it.
  std::string FullName() const;

  // A reference parsed from a display name. Unknown attributes are ignored; a bad version or token
  // raises ArgumentException.
  static AssemblyIdentity ParseFullName(std::string_view fullName);

  bool operator==(const AssemblyIdentity&) const = default;
};

class AssemblyMetadata {
 public:
  // Parses the file's bytes (copied). A file without an Assembly row raises InvalidDataException.
  static AssemblyMetadata Read(std::span<const std::uint8_t> file);
  static AssemblyMetadata ReadFile(const std::string& path);

  const AssemblyIdentity& Identity() const noexcept { return identity_; }
  // Size of the string heap and whether its indexes are four bytes wide.
  std::size_t StringHeapSize() const noexcept;
  bool WideStringIndexes() const noexcept;
  const std::vector<AssemblyIdentity>& References() const noexcept { return references_; }

  // Simple name and version; culture, public key and the public-key flag are dropped.
  void SetIdentity(std::string simpleName, const std::array<std::uint16_t, 4>& version);
  void SetReference(std::size_t index, AssemblyIdentity reference);

  // The file with the current identity and references; the input's bytes when nothing changed.
  std::vector<std::uint8_t> Write() const;
  void WriteFile(const std::string& path) const;

  AssemblyMetadata(AssemblyMetadata&&) noexcept;
  AssemblyMetadata& operator=(AssemblyMetadata&&) noexcept;
  ~AssemblyMetadata();

  struct Layout;  // parsed structure of the file

 private:
  AssemblyMetadata();
  std::vector<std::uint8_t> file_;
  std::unique_ptr<Layout> layout_;
  AssemblyIdentity identity_;
  std::vector<AssemblyIdentity> references_;
  bool identityChanged_ = false;
  std::vector<bool> referenceChanged_;
};

}  // namespace Halyard::Relay::Server::Mods::Runtime
