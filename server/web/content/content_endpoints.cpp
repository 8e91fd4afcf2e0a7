// GET /api/content/index, GET /api/content/blobs/{sha256} and GET /api/mods/: what a game client
// downloads before it joins, read from the mod manager's state. A hosted file that changed on disk
// since it was digested is not served under its old digest (the answers are cached as immutable
// for a year): 404, and one warning per file.
#include <mutex>
#include <set>

#include "server/web/content/content_endpoints.hpp"
#include "server/web/content/mod_manager.hpp"
#include "server/web/content/server_card.hpp"
#include "server/web/static_files.hpp"
#include "server/web/web_endpoints.hpp"

namespace Halyard::Web {

namespace {

class ChangedFileWarnings {
 public:
  // True the first time a file is reported.
  bool First(const std::string& path) {
    std::lock_guard lock(mutex_);
    return reported_.insert(path).second;
  }

 private:
  std::mutex mutex_;
  std::set<std::string> reported_;
};

bool hasGameScope(const ClaimsPrincipal& user) { return user.HasClaim(ClaimTypes::Scope, "gameserver:connect", true); }

}  // namespace

namespace ContentEndpoints {

void MapContentEndpoints(RouteGroup group, std::shared_ptr<ModManager> mods, Core::Logger logger) {
  group.MapGet("/index", [mods](RequestContext& context) {
    if (mods->ContentIndexFailed()) return context.Status(500);
    if (!mods->Index()) return context.Status(404);
    WriteJson(context, 200, *mods->Index(), WebJsonOptions::Http());
  });

  auto warnings = std::make_shared<ChangedFileWarnings>();
  group.MapGet("/blobs/{sha256}", [mods, warnings, logger](RequestContext& context) {
    const auto& blobs = mods->Blobs();
    const auto found = blobs.find(context.RouteValues.at("sha256"));
    if (found == blobs.end()) return context.Status(404);
    const auto& source = found->second;
    const std::string type = source.Compressible ? "application/octet-stream" : "application/vnd.halyard.stored";
    static constexpr std::string_view kImmutable = "private, max-age=31536000, immutable";
    if (source.Bytes) {
      StaticFileSender::SendBytes(context.Request, *source.Bytes, type, context.Response, kImmutable);
      return;
    }
    // The bytes under a digest never change: a file edited since it was digested is not served.
    bool unchanged = false;
    try {
      const auto facts = ReadFileFacts(*source.FullPath);
      unchanged = facts.Size == source.Size && facts.LastWriteTicks == source.LastWriteTicks;
    } catch (const IOException&) {
      unchanged = false;
    }
    if (!unchanged) {
      if (warnings->First(*source.FullPath)) {
        logger.warning("Hosted file {File} changed since the server started; it is not served until the next start",
                       *source.FullPath);
      }
      return context.Status(404);
    }
    StaticFileSender::Send(context.Request, *source.FullPath, type, context.Response, kImmutable);
  });
}

}  // namespace ContentEndpoints

namespace ModsEndpoints {

void MapModsEndpoints(RouteGroup group, std::shared_ptr<ModManager> mods) {
  group.MapGet("/", [mods](RequestContext& context) {
    context.Json(200, ModInfoJson(hasGameScope(context.User) ? mods->ClientMods() : mods->AllMods()));
  });
}

}  // namespace ModsEndpoints

namespace CardEndpoints {

void NoStore(RequestContext& context) { context.Response.headers.set("Cache-Control", "no-cache"); }

namespace {
// The card goes whole: a copy of the request without its range headers.
void sendWhole(RequestContext& context, const std::filesystem::path& file, std::string_view type) {
  HttpRequest whole = context.Request;
  whole.headers.remove("Range");
  whole.headers.remove("If-Range");
  StaticFileSender::Send(whole, file, type, context.Response, "no-cache");
  context.Response.headers.remove("Accept-Ranges");
}
}  // namespace

void MapCardEndpoints(RouteGroup group, std::shared_ptr<ServerCard> card) {
  group.MapGet("", [card](RequestContext& context) {
    const auto page = card->IndexPath();
    if (!page) return context.Status(404);
    sendWhole(context, *page, "text/html; charset=utf-8");
  });
  group.MapGet("/files/{**path}", [card](RequestContext& context) {
    const auto asset = card->FindAsset(context.RouteValues["path"]);
    if (!asset) return context.Status(404);
    sendWhole(context, asset->FullPath, asset->ContentType);
  });
}

}  // namespace CardEndpoints

}  // namespace Halyard::Web
