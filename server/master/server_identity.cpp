/*
 * Gives the server an id that survives restarts and decides whether it may appear in the public
 * list. The id is read from disk, or made and written through a temporary file; a failed read or
 * write still ends with a usable id, while failing to create the data folder throws out of the
 * constructor. The listing checks run once, at construction, and a pass fills a template; later
 * queries copy it and add the icon hash of the moment.
 */
#include "server/master/server_identity.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "server/core/host/process_hooks.hpp"
#include "server/core/host/service_provider.hpp"

namespace Halyard::Master {

namespace {

std::string_view trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n\f\v");
  return text.substr(first, last - first + 1);
}

bool isBlank(std::string_view text) { return trimmed(text).empty(); }

// The new file replaces the old one only once its bytes are on the disk, and the folder's entry is
// synced after the rename: a crash leaves the old id or the new one, never an empty file.
void replaceDurably(const std::filesystem::path& temporary, const std::filesystem::path& file, const std::string& text) {
  // O_TRUNC clears what an interrupted earlier attempt may have left under the temporary name.
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::runtime_error("open failed");
  bool ok = true;
  // write may take only part of the text: if 20 of 36 characters go out, the next pass starts at
  // offset 20 with 16 left. An interrupted call is retried from the same offset, and a return of
  // zero counts as failure, so the loop cannot spin.
  for (std::size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  // close stands left of && so that it runs even after a failed write or sync; the other way round
  // would leak the descriptor.
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    // The error_code overload keeps a failed clean-up from throwing in place of the write error.
    std::error_code ignored;
    std::filesystem::remove(temporary, ignored);
    throw std::runtime_error("write failed");
  }
  std::filesystem::rename(temporary, file);
  const int folder = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (folder >= 0) {
    ::fsync(folder);
    ::close(folder);
  }
}

}  // namespace

ServerIdentity::ServerIdentity(Core::Logger /*logger*/, std::filesystem::path baseDirectory) {
  if (baseDirectory.empty()) baseDirectory = Core::Hosting::programDirectory();
  const auto data = baseDirectory / "data";
  std::filesystem::create_directories(data);  // a failure here stops the start
  const auto file = data / "serverlist-uuid";
  try {
    if (std::filesystem::exists(file)) {
      std::ifstream in(file, std::ios::binary);
      std::stringstream text;
      text << in.rdbuf();
      // Text that is no GUID falls through, and a new id then replaces the file.
      if (const auto id = Core::Guid::tryParse(trimmed(text.str()))) {
        id_ = *id;
        return;
      }
    }
    id_ = Core::Guid::newGuid();
    replaceDurably(data / "serverlist-uuid.tmp", file, id_.toString('D'));
  } catch (...) {
    // An id made before a failed write is kept for this run; a new one is needed only when the
    // exception came earlier, such as from exists().
    if (id_.isEmpty()) id_ = Core::Guid::newGuid();
  }
}

namespace ServerListRequirements {

bool IsLoopbackHost(std::string_view host) {
  if (isBlank(host)) return false;
  std::string text(trimmed(host));
  std::string lower = text;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  if (lower == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    static const std::uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const std::uint8_t mapped[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
    return std::equal(v6.s6_addr, v6.s6_addr + 16, loopback) || std::equal(v6.s6_addr, v6.s6_addr + 16, mapped);
  }
  // No name lookup happens here: text that is neither localhost nor a literal address counts as
  // not loopback.
  return false;
}

bool AreMet(const Relay::ServerListOptions& options, const Core::Logger& logger) {
  if (!options.Enabled) return false;
  if (isBlank(options.Name) || options.MaxPlayers <= 0) {
    logger.warning("Server list reporting is enabled but misconfigured (Name/MaxPlayers). Not listing.");
    return false;
  }
  // The presence tests come first because the later operands dereference the optionals.
  if (!options.PublicHost || isBlank(*options.PublicHost) || !options.PublicPort || *options.PublicPort < 1 ||
      *options.PublicPort > 65535) {
    logger.warning(
        "Server list reporting is enabled but no public address is configured (ServerList:PublicHost/PublicPort). "
        "Not listing.");
    return false;
  }
  if (IsLoopbackHost(*options.PublicHost)) {
    logger.warning(
        "Server list reporting is enabled but PublicHost \"{Host}\" is a loopback address other players cannot reach. "
        "The master server rejects such listings, so set ServerList:PublicHost to a public address or hostname. Not "
        "listing.",
        std::string(*options.PublicHost));
    return false;
  }
  return true;
}

}  // namespace ServerListRequirements

ConfiguredServerListing::ConfiguredServerListing(const Relay::ServerListOptions& listOptions,
                                                 const Relay::ServerOptions& serverOptions, Core::Logger logger) {
  // A pass proves PublicHost and PublicPort present, which the dereferences below rely on.
  if (!ServerListRequirements::AreMet(listOptions, logger)) return;
  TelemetryListingDto listing;
  listing.Name = listOptions.Name;
  listing.MaxPlayers = listOptions.MaxPlayers;
  listing.Host = *listOptions.PublicHost;
  listing.Port = *listOptions.PublicPort;
  // An empty password counts as none.
  listing.RequiresPassword = serverOptions.Password.has_value() && !serverOptions.Password->empty();
  listing.Description = Option<NullableText>(listOptions.Description);
  listing.Country = Option<NullableText>(listOptions.Country);
  template_ = std::move(listing);
  logger.information("This server is listed publicly as \"{Name}\".", std::string(listOptions.Name));
}

std::optional<TelemetryListingDto> ConfiguredServerListing::Current(const std::optional<std::string>& iconHash) const {
  if (!template_) return std::nullopt;
  TelemetryListingDto copy = *template_;
  if (iconHash) copy.IconHash = Option<NullableText>(*iconHash);
  return copy;
}

}  // namespace Halyard::Master
