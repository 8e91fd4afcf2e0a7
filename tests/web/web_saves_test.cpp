// Save transfer: the two files by type name or number, the zip test, who may read and write them
// (only players admitted here), uploads streamed through the server up to its body limit, and
// uploads that break off leaving the old save whole.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <thread>

#include "server/web/endpoints/endpoints.hpp"
#include "server/web/http_server.hpp"
#include "tests/web/endpoint_fixture.hpp"
#include "tests/web/http_client.hpp"

using namespace Halyard;
using namespace Halyard::Web;
using namespace Halyard::Web::Testing;
using namespace std::chrono_literals;

namespace {

class Saves : public EndpointFixture {
 protected:
  // Reads the raw bytes under dir_ without going through the server. A file that is missing gives
  // an empty string, not an error.
  std::string file(const fs::path& relative) {
    std::ifstream in(dir_ / relative, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

}  // namespace

TEST_F(Saves, RoundTripsByNameOrNumberForAdmittedPlayersOnly) {
  build();
  const auto player = Core::Guid::newGuid();
  const auto other = Core::Guid::newGuid();
  const auto stranger = Core::Guid::newGuid();
  const auto token = gameToken(player.toString());
  tickets_->Issue(player);  // admitted by a live ticket
  connect(other);           // admitted by being connected

  // The player is admitted, so 404 here means that there is no save yet, not that access is
  // refused.
  EXPECT_EQ(call("GET", "/api/save/WorldSave", {token}).status, 404);
  EXPECT_EQ(call("GET", "/api/save/PlayerSave", {token}).status, 404);
  EXPECT_EQ(call("GET", "/api/save/7", {token}).status, 404);  // no saves folder yet
  EXPECT_EQ(call("PUT", "/api/save/7", {token}, "x").status, 400);
  EXPECT_EQ(call("PUT", "/api/save/bogus", {token}, "x").status, 400);

  // A stranger's valid token writes no world and reads none (its own save: see below).
  EXPECT_EQ(call("PUT", "/api/save/WorldSave", {gameToken(stranger.toString())}, "evil").status, 403);
  // The refusal comes before anything touches the disk: not even the folder is created.
  EXPECT_FALSE(fs::exists(dir_ / "saves"));

  // The type name is accepted in any letter case, and 0 in the next request names the same file;
  // PlayerSave is 1.
  EXPECT_EQ(call("PUT", "/api/save/worldsave", {token}, "plain bytes").status, 204);
  auto got = call("GET", "/api/save/0", {token});
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(got.body(), "plain bytes");
  // Sent from the file in chunks, never read into memory whole.
  EXPECT_TRUE(got.response.file != nullptr);
  EXPECT_TRUE(got.response.body.empty());
  EXPECT_EQ(got.response.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(got.response.headers.get("Content-Disposition"), "attachment; filename=world.sav; filename*=UTF-8''world.sav");
  EXPECT_EQ(call("GET", "/api/save/WorldSave", {gameToken(stranger.toString())}).status, 403);
  // This request gave 404 above, while there was no saves folder. Now that the folder exists, the
  // unknown type itself is refused.
  const auto invalid = call("GET", "/api/save/7", {token});
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(invalid.response.body, R"({"code":"Save.InvalidFileType"})");

  // The first four bytes are the signature that opens a zip archive. They alone change the content
  // type from application/octet-stream to application/zip.
  const std::string zip("PK\x03\x04rest", 8);
  EXPECT_EQ(call("PUT", "/api/save/1", {token}, zip).status, 204);
  // An empty upload is a valid save: it is stored as an empty file, and reading it later gives
  // 200, not 404.
  EXPECT_EQ(call("PUT", "/api/save/PlayerSave", {gameToken(other.toString())}, "").status, 204);
  // The token picks the file: this player gets its own zip back although the other player has
  // written a PlayerSave since.
  got = call("GET", "/api/save/PlayerSave", {token});
  EXPECT_EQ(got.body(), zip);
  EXPECT_EQ(got.response.headers.get("Content-Type"), "application/zip");
  EXPECT_EQ(file(fs::path("saves") / "players" / SaveEndpoints::GetPlayerSaveFileName(player)), zip);
  got = call("GET", "/api/save/1", {gameToken(other.toString())});
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.body().empty());
  // Nothing but the two saves under saves/: no temporary file left behind.
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "saves")) files += e.is_regular_file();
  // world.sav and one file for each of the two players make three.
  EXPECT_EQ(files, 3u);
  // The name uses the GUID in lower case without dashes, so one player has one file however the
  // GUID was written.
  EXPECT_EQ(SaveEndpoints::GetPlayerSaveFileName(*Core::Guid::tryParse("0F8FAD5B-D9CB-469F-A165-70867728950E")),
            "player_0f8fad5bd9cb469fa16570867728950e.sav");
  // Three bytes are too few for the four-byte signature.
  EXPECT_FALSE(SaveEndpoints::IsZipArchive("PK\x03"));
}

// A player without a ticket (kicked, say) keeps its own save while in good standing; the world save
// keeps the ticket rule.
TEST_F(Saves, APlayersOwnSaveNeedsItsStandingAndTheWorldSaveATicket) {
  build();
  const auto listed = Core::Guid::newGuid();
  sql("INSERT INTO WhitelistedPlayers (UserGuid) VALUES ('" + listed.toString() + "');");
  struct Case {
    const char* name;
    std::function<void()> arrange;
    Core::Guid player;
    int playerSave;
  };
  const auto banned = Core::Guid::newGuid();
  const auto admin = Core::Guid::newGuid();
  // The cases run in order on one database and build on each other: the third turns whitelist
  // enforcement on, and it stays on for the last two. Changing the order changes what they test.
  const std::vector<Case> cases = {
      {"kicked, not banned", [] {}, Core::Guid::newGuid(), 204},
      {"banned", [&] { sql("INSERT INTO BannedPlayers (UserGuid) VALUES ('" + banned.toString() + "');"); }, banned, 403},
      {"whitelist enforced, not on it",
       [&] { sql("INSERT INTO Settings (Key, Value) VALUES ('whitelist.enforced', 'true')"); }, Core::Guid::newGuid(), 403},
      {"whitelist enforced, on it", [] {}, listed, 204},
      {"whitelist enforced, an administrator", [&] { addUser(admin.toString(), true); }, admin, 204},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange();
    const auto token = gameToken(c.player.toString());
    EXPECT_EQ(call("PUT", "/api/save/PlayerSave", {token}, "mine").status, c.playerSave);
    // The file exists exactly when the upload was accepted, so a refused one leaves nothing
    // behind.
    EXPECT_EQ(fs::exists(dir_ / "saves" / "players" / SaveEndpoints::GetPlayerSaveFileName(c.player)), c.playerSave == 204);
    // No case issues a ticket or connects its player, so the world save is closed to all of them,
    // the administrator included.
    EXPECT_EQ(call("PUT", "/api/save/WorldSave", {token}, "ours").status, 403);
    EXPECT_EQ(call("GET", "/api/save/WorldSave", {token}).status, 403);
  }
  EXPECT_FALSE(fs::exists(dir_ / "saves" / "world.sav"));
}

TEST_F(Saves, AnUploadCutOffMidwayLeavesTheOldSaveWhole) {
  build();
  const auto player = Core::Guid::newGuid();
  tickets_->Issue(player);
  const auto token = gameToken(player.toString());
  ASSERT_EQ(call("PUT", "/api/save/WorldSave", {token}, "the old world").status, 204);

  HttpServerOptions options;
  options.listenAddress = "127.0.0.1";
  // The server runs on the same app_ as call(), so the save stored above is the one that this
  // upload would replace.
  HttpServer server(options, app_, Core::Logger());
  server.start();
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(server.port());
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Promises 100000 bytes, but only 5000 are sent, so closing the socket leaves the upload 95000
  // bytes short.
  const std::string head = "PUT /api/save/WorldSave HTTP/1.1\r\nHost: x\r\n" + token.first + ": " + token.second +
                           "\r\nContent-Length: 100000\r\n\r\n";
  const std::string part(5000, 'n');
  ASSERT_EQ(::send(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
  ASSERT_EQ(::send(fd, part.data(), part.size(), 0), static_cast<ssize_t>(part.size()));
  // Gives the server time to take in the first part, so that the close falls in the middle of the
  // upload. The second pause lets it notice the break before it is stopped.
  std::this_thread::sleep_for(100ms);
  ::close(fd);
  std::this_thread::sleep_for(100ms);
  server.stop();
  // Checked on the disk and then through the route, so neither the file nor the answer may show
  // any of the new bytes.
  EXPECT_EQ(file(fs::path("saves") / "world.sav"), "the old world");
  EXPECT_EQ(call("GET", "/api/save/WorldSave", {token}).body(), "the old world");
}

TEST_F(Saves, UploadsStreamThroughTheServerUpToItsLimit) {
  build();
  const auto player = Core::Guid::newGuid();
  tickets_->Issue(player);
  const auto token = gameToken(player.toString());
  const auto stranger = gameToken(Core::Guid::newGuid().toString());
  HttpServerOptions options;
  options.listenAddress = "127.0.0.1";
  // One MiB, exactly the size of the world below: 1048576 bytes are accepted, and one more gives
  // 413.
  options.bodyLimit = 1 << 20;
  // Spooled bodies go beside the saves folder and not into it, so they stay out of the file count
  // at the end.
  options.spoolDirectory = dir_.string();
  HttpServer server(options, app_, Core::Logger());
  server.start();
  const auto url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/save/WorldSave";
  const std::vector<std::string> headers = {token.first + ": " + token.second};

  std::string world(1 << 20, '\0');
  // Runs through all 256 byte values, zero included, so a body cut at a null byte or changed as
  // text would not compare equal.
  for (std::size_t i = 0; i < world.size(); ++i) world[i] = static_cast<char>(i * 13 % 256);
  auto answer = httpRequest("PUT", url, headers, &world);
  ASSERT_EQ(answer.status, 204) << answer.error;
  answer = httpGet(url, headers);
  EXPECT_EQ(answer.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print two bodies of a megabyte each.
  EXPECT_TRUE(answer.body == world);

  const std::string tooLarge = world + "!";
  EXPECT_EQ(httpRequest("PUT", url, headers, &tooLarge).status, 413);
  const std::string evil(1000, 'e');
  EXPECT_EQ(httpRequest("PUT", url, {stranger.first + ": " + stranger.second}, &evil).status, 403);
  // Refused on the headers alone: the answers come while the client has sent none of the body.
  for (const auto& [login, status] : std::vector<std::pair<std::string, std::string>>{
           {stranger.first + ": " + stranger.second + "\r\n", "403"}, {"", "401"}}) {
    RawConnection raw(server.port());
    // The announced length is just within the limit, so the refusal can only come from the login,
    // not from the size.
    ASSERT_TRUE(raw.send("PUT /api/save/WorldSave HTTP/1.1\r\nHost: x\r\n" + login + "Content-Length: 1048576\r\n\r\n"));
    // Returns once the server has closed the connection, so a server that waited for the body
    // would hold the test up here.
    const auto refused = raw.readToEnd();
    // The first twelve characters are "HTTP/1.1 " and the three digits of the status.
    EXPECT_EQ(refused.substr(0, 12), "HTTP/1.1 " + status) << refused;
    EXPECT_TRUE(refused.ends_with("Content-Length: 0\r\n\r\n")) << refused;
  }
  server.stop();
  // Still the first upload: the oversized, foreign and unsent ones have changed nothing and left
  // no extra file under saves/.
  EXPECT_TRUE(file(fs::path("saves") / "world.sav") == world);
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir_ / "saves")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}
