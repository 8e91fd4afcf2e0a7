// GET and PUT /api/save/{type}: the host game's save files, opaque to the server. Only a player
// admitted to this server (a live ticket from game connect, or connected) may replace or fetch the
// shared world save; a player's own save needs the player's standing (not banned, whitelisted where
// enforced); an upload is refused on its headers, before its body is read. The
// server spools an admitted upload's body to a nameless file as it arrives (never whole in memory;
// the handler runs only once it is complete and within the limit). It is
// copied to a temporary file beside the target, synced and then renamed over it, one upload per file
// at a time, so a broken upload never costs the old save and a download reads the old or the new
// file whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "native/errors.hpp"
#include "server/relay/connection_ticket_store.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/web/crypto.hpp"
#include "server/web/data/repositories.hpp"
#include "server/web/endpoints/endpoints.hpp"
#include "server/web/endpoints/player_access_service.hpp"
#include "server/web/web_endpoints.hpp"

namespace Halyard::Web::SaveEndpoints {

namespace fs = std::filesystem;

namespace {

enum class FileType : std::int32_t { WorldSave = 0, PlayerSave = 1 };

// A name in any letter case or any 32-bit number.
std::optional<std::int32_t> bindType(std::string_view text) {
  if (equalsIgnoreCase(text, "WorldSave")) return 0;
  if (equalsIgnoreCase(text, "PlayerSave")) return 1;
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  if (negative) value = -value;
  if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
  return static_cast<std::int32_t>(value);
}

bool admitted(const WebEndpointServices& services, const Core::Guid& user) {
  const auto& f = services.Forwarded;
  if (f.Peers && f.Peers->IsConnected(user)) return true;
  if (f.Tickets) {
    const auto active = f.Tickets->GetActiveUsers();
    if (std::find(active.begin(), active.end(), user) != active.end()) return true;
  }
  return false;
}

bool inGoodStanding(RequestContext& context, const WebEndpointServices& services, const Core::Guid& user) {
  auto& unit = context.UnitOfWork();
  Data::BannedPlayerRepository bans(unit);
  Data::WhitelistedPlayerRepository whitelist(unit);
  Data::UserRepository users(unit);
  Data::SettingsRepository settings(unit);
  const auto& f = services.Forwarded;
  PlayerAccessService access(bans, whitelist, users, settings, f.Peers, f.Server, f.ServerList, f.BanState,
                             context.App.RootLogger().forContext("PlayerAccessService"));
  return access.CheckStandingAsync(user).IsAllowed;
}

std::mutex& uploadLock(const fs::path& file) {
  static std::mutex guard;
  static std::map<std::string, std::unique_ptr<std::mutex>> locks;
  std::lock_guard lock(guard);
  auto& slot = locks[file.string()];
  if (!slot) slot = std::make_unique<std::mutex>();
  return *slot;
}

[[noreturn]] void ioFailure(const std::string& what, const fs::path& path) {
  throw IOException(what + " '" + path.string() + "': " + std::strerror(errno));
}

void writeWhole(int fd, std::string_view bytes, const fs::path& path) {
  while (!bytes.empty()) {
    const auto n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      ioFailure("Could not write", path);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// The body from the server's spool file, or from memory when the request carries it so.
void copyBody(int fd, const HttpRequest& request, const fs::path& path) {
  if (!request.bodyFile) return writeWhole(fd, request.body, path);
  const auto& source = *request.bodyFile;
  std::string chunk(64 * 1024, '\0');
  for (std::uint64_t done = 0; done < source.Length;) {
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(chunk.size(), source.Length - done));
    const auto n = source.ReadAt(source.Offset + done, chunk.data(), want);
    if (n == 0) throw IOException("The spooled upload for '" + path.string() + "' ended early.");
    writeWhole(fd, std::string_view(chunk.data(), n), path);
    done += n;
  }
}

void replaceFile(const fs::path& file, const HttpRequest& request) {
  std::lock_guard lock(uploadLock(file));
  const auto temp = file.parent_path() / (file.filename().string() + ".upload-" + Core::Guid::newGuid().toString('N'));
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) ioFailure("Could not create", temp);
  try {
    copyBody(fd, request, temp);
    if (::fsync(fd) != 0) ioFailure("Could not sync", temp);
    if (::close(fd) != 0) {
      std::error_code ec;
      fs::remove(temp, ec);
      ioFailure("Could not close", temp);
    }
  } catch (...) {
    ::close(fd);
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
  if (::rename(temp.c_str(), file.c_str()) != 0) {
    std::error_code ec;
    fs::remove(temp, ec);
    ioFailure("Could not replace", file);
  }
  // The rename itself is made durable with its folder.
  const int dir = ::open(file.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

void createFolders(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) throw IOException("Could not create '" + folder.string() + "': " + ec.message());
}

}  // namespace

std::string GetPlayerSaveFileName(const Core::Guid& userGuid) { return "player_" + userGuid.toString('N') + ".sav"; }

bool IsZipArchive(std::string_view content) noexcept {
  return content.size() >= 4 && content[0] == 0x50 && content[1] == 0x4B && content[2] == 0x03 && content[3] == 0x04;
}

void MapSaveEndpoints(RouteGroup group, std::shared_ptr<WebEndpointServices> services) {
  group.MapGet("/{type}", [services](RequestContext& context) {
    const auto type = bindType(context.RouteValues.at("type"));
    if (!type) return context.Status(400);
    const auto user = HelperExtensions::GetUserGuid(context.User);
    if (*type == static_cast<std::int32_t>(FileType::WorldSave) && (!user || !admitted(*services, *user))) {
      return context.Status(403);
    }
    const auto saves = services->ProgramDirectory / "saves";
    std::error_code ec;
    if (!fs::is_directory(saves, ec)) return context.Status(404);
    fs::path file;
    std::string name;
    if (*type == static_cast<std::int32_t>(FileType::WorldSave)) {
      file = saves / "world.sav";
      name = "world.sav";
    } else if (*type == static_cast<std::int32_t>(FileType::PlayerSave)) {
      if (!user) return context.Status(401);
      name = GetPlayerSaveFileName(*user);
      file = saves / "players" / name;
    } else {
      WriteJson(context, 400, Error{"Save.InvalidFileType"}, WebJsonOptions::Http());
      return;
    }
    // Sent from the open file in chunks: a large save is never held in memory, however many fetch it.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT || errno == ENOTDIR) return context.Status(404);
      ioFailure("Could not open", file);
    }
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
      const bool folder = S_ISDIR(info.st_mode);
      ::close(fd);
      if (folder) return context.Status(404);
      ioFailure("Could not read", file);
    }
    auto body = std::make_shared<FileBody>(fd, 0, static_cast<std::uint64_t>(info.st_size));
    char head[4] = {};
    const auto headSize = body->ReadAt(0, head, sizeof head);
    context.Response.status = 200;
    context.Response.headers.set("Content-Type", IsZipArchive(std::string_view(head, headSize)) ? "application/zip"
                                                                                                 : "application/octet-stream");
    context.Response.headers.set("Content-Disposition",
                                 "attachment; filename=" + name + "; filename*=UTF-8''" + escapeDataString(name));
    context.Response.file = std::move(body);
  });

  // The upload's checks need no body: they run once with the headers alone, so a caller who may not
  // write is refused before the server reads any of it, and again with the body in.
  const auto target = [services](RequestContext& context) -> std::optional<std::pair<fs::path, fs::path>> {
    const auto type = bindType(context.RouteValues.at("type"));
    if (!type) {
      context.Status(400);
      return std::nullopt;
    }
    const auto saves = services->ProgramDirectory / "saves";
    const auto user = HelperExtensions::GetUserGuid(context.User);
    fs::path folder;
    if (*type == static_cast<std::int32_t>(FileType::WorldSave)) {
      folder = saves;
    } else if (*type == static_cast<std::int32_t>(FileType::PlayerSave)) {
      if (!user) {
        context.Status(401);
        return std::nullopt;
      }
      folder = saves / "players";
    } else {
      WriteJson(context, 400, Error{"Save.InvalidFileType"}, WebJsonOptions::Http());
      return std::nullopt;
    }
    // The shared world save needs a player admitted here now; a player's own save only the
    // player's standing, so a player kicked (not banned) can still keep its save.
    const bool allowed = *type == static_cast<std::int32_t>(FileType::WorldSave)
                             ? user && admitted(*services, *user)
                             : admitted(*services, *user) || inGoodStanding(context, *services, *user);
    if (!allowed) {
      context.Status(403);
      return std::nullopt;
    }
    auto file = *type == static_cast<std::int32_t>(FileType::WorldSave) ? folder / "world.sav"
                                                                          : folder / GetPlayerSaveFileName(*user);
    return std::pair{folder, file};
  };
  group.MapPut("/{type}", [target](RequestContext& context) {
    const auto found = target(context);
    if (!found) return;
    createFolders(found->first);
    replaceFile(found->second, context.Request);
    context.Status(204);
  }).StreamBody([target](RequestContext& context) { return target(context).has_value(); });
}

}  // namespace Halyard::Web::SaveEndpoints
