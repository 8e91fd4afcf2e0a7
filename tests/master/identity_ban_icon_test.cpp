// Identity file, listing rules, the ban banner and kicks, and the icon checks and header readers.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "server/core/logging/test_log_sink.hpp"
#include "server/master/master_server_reporter.hpp"
#include "server/master/server_ban_handler.hpp"
#include "server/master/server_icon.hpp"
#include "server/master/server_identity.hpp"
#include "server/relay/peer_manager.hpp"
#include "server/relay/relay_server.hpp"
#include "server/relay/server_ban_state.hpp"
#include "tests/master/fake_master_server.hpp"

// The file system calls the identity makes, in order, while a test records them: this program's
// fsync and rename stand in front of the C library's and pass every call on.
namespace {
// Gate for the two wrappers below: while it is false their calls still go through but leave no
// trace, so only the stretch a test brackets with true and false ends up in gCalls. It is atomic
// because a wrapper may run on another thread.
std::atomic<bool> gRecording{false};
std::mutex gCallsMutex;
std::vector<std::string> gCalls;

// The flag is read before the lock is taken, so calls outside a recording never touch gCallsMutex.
// A test that holds the mutex must therefore not trigger a recorded call on its own thread: the
// mutex is not recursive.
void record(std::string call) {
  if (!gRecording.load()) return;
  std::lock_guard lock(gCallsMutex);
  gCalls.push_back(std::move(call));
}
// RTLD_NEXT skips this program and finds the following definition of the name, the C library's.
// Calling fsync or rename by name from the wrappers would come straight back to them and recurse
// without end. F has to match the real signature, since the cast checks nothing.
template <class F>
F next(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}
}  // namespace

extern "C" int fsync(int fd) {
  static const auto real = next<int (*)(int)>("fsync");
  // readlink writes no terminating zero, so the length comes from its result, and a failure (-1)
  // is recorded as an empty path. The link under /proc/self/fd gives the resolved path of the open
  // file.
  char target[4096] = {};
  const ssize_t n = ::readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), target, sizeof target - 1);
  // The call is noted before it is passed on, so it appears in the list even if the real one
  // fails.
  record("fsync " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0));
  return real(fd);
}

extern "C" int rename(const char* from, const char* to) noexcept {
  static const auto real = next<int (*)(const char*, const char*)>("rename");
  // Both paths are kept exactly as the caller spelled them, unlike the resolved path that fsync
  // records. The expected list in the sync test mixes the two spellings for this reason.
  record(std::string("rename ") + from + " " + to);
  return real(from, to);
}

namespace Halyard::Master {
namespace {

namespace fs = std::filesystem;
using Relay::DisconnectedReason;

// Shared base of the tests below under several alias names. gtest builds a new object for each
// test, so sink, logger and folder name are never carried over. The sink has to stay declared
// before the logger, whose initialiser reads it.
struct LoggedFixture : ::testing::Test {
  std::shared_ptr<Core::TestLogSink> sink = std::make_shared<Core::TestLogSink>();
  Core::Logger logger = [&] {
    Core::LoggerConfiguration config;
    config.minimumLevel(Core::LogLevel::Verbose).writeTo(sink);
    return config.createLogger();
  }();
  // Only a name is chosen here, nothing is created: tests rely on the folder being absent at
  // first. The new GUID keeps parallel runs apart, and remove_all in TearDown accepts a path that
  // does not exist.
  fs::path dir = fs::temp_directory_path() / ("hly-master-" + Core::Guid::newGuid().toString());
  void TearDown() override { fs::remove_all(dir); }

  // A file that is missing or cannot be opened reads as an empty string, not as an error, so a
  // comparison with expected text is what reveals it.
  static std::string read(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Creates the parent folders and replaces any earlier content. Binary mode keeps image bytes and
  // line ends as given.
  static void write(const fs::path& file, std::string_view text) {
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << text;
  }
};

using IdentityFixture = LoggedFixture;

TEST_F(IdentityFixture, FileIsReadOrWrittenWhole) {
  const auto file = dir / "data" / "serverlist-uuid";
  const ServerIdentity fresh(logger, dir);
  // The file holds the bare id text with no newline, so the comparison is exact. The next line
  // shows that a second instance takes the id from the file instead of making a new one.
  EXPECT_EQ(read(file), fresh.IdText());
  EXPECT_EQ(ServerIdentity(logger, dir).Id(), fresh.Id());
  EXPECT_FALSE(fs::exists(dir / "data" / "serverlist-uuid.tmp"));

  // Braces, upper case and a trailing newline are accepted on reading. IdText gives the plain
  // lower-case form, while the file keeps its own spelling.
  write(file, "{00112233-4455-6677-8899-AABBCCDDEEFF}\n");
  EXPECT_EQ(ServerIdentity(logger, dir).IdText(), "00112233-4455-6677-8899-aabbccddeeff");
  EXPECT_EQ(read(file), "{00112233-4455-6677-8899-AABBCCDDEEFF}\n");  // not rewritten

  // Text that is no GUID is replaced by a new id, and the file then holds that id. The zero count
  // at the end covers this step too: the replacement is not logged.
  write(file, "hello");
  const ServerIdentity replaced(logger, dir);
  EXPECT_EQ(read(file), replaced.IdText());
  EXPECT_EQ(sink->count(), 0u);
}

// A new identity reaches the disk before it takes the file's name, and the folder's entry after.
TEST_F(IdentityFixture, ANewIdIsSyncedBeforeItReplacesTheFile) {
  // The folder is made beforehand because canonical needs an existing path. The resolved form is
  // needed since the temporary folder may be reached through a symbolic link, which /proc/self/fd
  // does not show.
  fs::create_directories(dir / "data");
  const auto data = fs::canonical(dir / "data");
  {
    // The inner block frees the mutex before the identity is built. Held any longer, it would
    // block record() on this same thread.
    std::lock_guard lock(gCallsMutex);
    gCalls.clear();
  }
  gRecording = true;
  const ServerIdentity fresh(logger, dir);
  gRecording = false;
  std::lock_guard lock(gCallsMutex);
  const std::string temporary = (data / "serverlist-uuid.tmp").string();
  // Syncing the temporary file first means the final name cannot come to stand for unwritten
  // content after a crash, and syncing the folder makes the rename itself durable. The whole list
  // is compared, so an additional fsync or rename while recording fails the test as well.
  EXPECT_EQ(gCalls, (std::vector<std::string>{"fsync " + temporary,
                                               "rename " + (dir / "data" / "serverlist-uuid.tmp").string() + " " +
                                                   (dir / "data" / "serverlist-uuid").string(),
                                               "fsync " + data.string()}));
  EXPECT_EQ(read(dir / "data" / "serverlist-uuid"), fresh.IdText());
}

using ListingFixture = LoggedFixture;

TEST_F(ListingFixture, RequirementsInOrder) {
  struct Case {
    const char* name;
    Relay::ServerListOptions options;
    // Null differs from empty: it marks a case that is not met and logs nothing, as for a disabled
    // listing.
    const char* warning;  // empty: met
  };
  const auto listed = [](std::string host, std::optional<std::int32_t> port, std::int32_t max = 16) {
    Relay::ServerListOptions o;
    o.Enabled = true;
    o.Name = "Server";
    o.MaxPlayers = max;
    o.PublicHost = std::move(host);
    o.PublicPort = port;
    return o;
  };
  const char* misconfigured = "Server list reporting is enabled but misconfigured (Name/MaxPlayers). Not listing.";
  const char* noAddress =
      "Server list reporting is enabled but no public address is configured (ServerList:PublicHost/PublicPort). Not listing.";
  // The "max players 0" case lacks an address too, yet expects the first message alone, which
  // fixes the order of the checks and that they stop at the first failure. Ports 0 and 65536 are
  // refused and 65535 is taken, so both ends of the range are covered. The loopback check ignores
  // case and the trailing space, but the warning quotes the host as configured.
  const std::vector<Case> cases = {
      {"disabled", Relay::ServerListOptions{}, nullptr},
      {"max players 0 before the address", listed("", std::nullopt, 0), misconfigured},
      {"port 0", listed("h.example", 0), noAddress},
      {"port 65536", listed("h.example", 65536), noAddress},
      {"port 65535", listed("h.example", 65535), ""},
      {"loopback name", listed("LOCALHOST ", 7777),
       "Server list reporting is enabled but PublicHost \"LOCALHOST \" is a loopback address other players cannot reach. "
       "The master server rejects such listings, so set ServerList:PublicHost to a public address or hostname. Not listing."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sink->clear();
    const bool met = ServerListRequirements::AreMet(c.options, logger);
    // True just for a non-null, empty warning; the null test has to come first because a
    // string_view must not be built from null.
    EXPECT_EQ(met, c.warning && std::string_view(c.warning).empty());
    if (c.warning && !std::string_view(c.warning).empty()) {
      ASSERT_EQ(sink->count(), 1u);
      EXPECT_EQ(sink->messages(Core::LogRenderStyle::LiteralJson)[0], c.warning);
    } else {
      EXPECT_EQ(sink->count(), 0u);
    }
  }
  for (const auto& [host, loopback] : std::vector<std::pair<std::string, bool>>{
           {"127.8.9.10", true}, {"::1", true}, {"::ffff:127.0.0.1", true}, {"10.0.0.1", false},
           {"::ffff:10.0.0.1", false}, {"loopback.example", false}, {" ", false}})
    EXPECT_EQ(ServerListRequirements::IsLoopbackHost(host), loopback) << host;

  Relay::ServerOptions server;
  // A single space still counts as a password: RequiresPassword is expected to be true below.
  server.Password = " ";
  const ConfiguredServerListing listing(listed("h.example", 7777), server, logger);
  const auto plain = listing.Current(std::nullopt);
  ASSERT_TRUE(plain);
  // Without a hash the icon field stays unset, whereas Description is set even though the options
  // here never give one.
  EXPECT_FALSE(plain->IconHash.IsSet);
  EXPECT_TRUE(plain->RequiresPassword);
  EXPECT_TRUE(plain->Description.IsSet);
  EXPECT_EQ(listing.Current(std::string("abc"))->IconHash.Value, "abc");
  EXPECT_EQ(sink->messages(Core::LogRenderStyle::LiteralJson).back(), "This server is listed publicly as \"Server\".");
  // A disabled listing yields nothing, even when an icon hash is passed in.
  EXPECT_FALSE(ConfiguredServerListing(Relay::ServerListOptions{}, server, logger).Current(std::string("abc")));
}

class KickRecorder final : public Relay::IRelayServer {
 public:
  void SendToOne(Relay::PlayerId, std::span<const std::uint8_t>, Relay::DeliveryMethod) override {}
  void SendToAll(std::span<const Relay::PlayerId>, std::span<const std::uint8_t>, Relay::DeliveryMethod) override {}
  void SendToAllExcept(std::span<const Relay::PlayerId>, Relay::PlayerId, std::span<const std::uint8_t>,
                       Relay::DeliveryMethod) override {}
  void RecordEgress(std::span<const std::uint8_t>, std::int32_t) override {}
  std::optional<std::int32_t> GetMaxPacketSize(Relay::DeliveryMethod) const override { return std::nullopt; }
  Relay::WireCounters ReadWireCounters() const override { return {}; }
  void KickPlayer(const Core::Guid& user, DisconnectedReason reason) override { kicks.emplace_back(user, reason); }
  void AddServerRpcMessageHandler(Relay::RelayMessageCode, Relay::ServerRpcHandlerRef) override {}
  void RemoveServerRpcMessageHandler(Relay::RelayMessageCode, const Relay::ServerRpcHandlerRef&) override {}
  std::uint64_t AddMessageHandler(Relay::RelayMessageCode, Relay::RelayMessageHandler) override { return 0; }
  bool RemoveMessageHandler(Relay::RelayMessageCode, std::uint64_t) override { return false; }
  std::vector<std::pair<Core::Guid, DisconnectedReason>> kicks;
};

using BanFixture = LoggedFixture;

TEST_F(BanFixture, BannersAndKicks) {
  const std::string rule(62, '=');
  const std::string head = "\n" + rule + "\n  This server has been banned by Halyard and is refusing all players.\n";
  struct Case {
    std::optional<std::string> appeal, reason;
    std::string banner;
  };
  // A line appears only for a value that has text: the reason of three spaces is dropped like a
  // missing one. The reason comes before the appeal address, and no newline follows the closing
  // rule.
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt, head + rule},
      {std::nullopt, std::string("cheating"), head + "  Reason: cheating\n" + rule},
      {std::string("https://appeal"), std::string("   "), head + "  Appeal the ban at https://appeal\n" + rule},
      {std::string("https://appeal"), std::string("cheating"),
       head + "  Reason: cheating\n  Appeal the ban at https://appeal\n" + rule},
  };
  for (const auto& c : cases) {
    sink->clear();
    // Relay, peers and state are new for each case, so the ban found afterwards can only come from
    // this Apply.
    KickRecorder relay;
    auto peers = std::make_shared<Relay::PeerManager>(logger);
    auto state = std::make_shared<Relay::ServerBanState>();
    ServerBanHandler handler(relay, peers, state, logger);
    handler.Apply(c.appeal, c.reason);
    // The banner is a single Error event that contains line breaks, not one event per line.
    ASSERT_EQ(sink->count(), 1u);
    EXPECT_EQ(sink->events()[0].level, Core::LogLevel::Error);
    EXPECT_EQ(sink->messages(Core::LogRenderStyle::LiteralJson)[0], c.banner);
    ASSERT_TRUE(state->IsBanned());
    // The state keeps the values as they were passed, including the blank reason that the banner
    // leaves out.
    EXPECT_EQ(*state->Current(), (Relay::ServerBan{c.appeal, c.reason}));
    EXPECT_TRUE(relay.kicks.empty());
  }

  KickRecorder relay;
  auto peers = std::make_shared<Relay::PeerManager>(logger);
  // Each player gets an id first and is then mapped to a peer under it. The loop value serves both
  // as the peer number and as the first byte of the GUID, whose other bytes are zero.
  for (std::uint8_t user : {1, 2}) {
    Relay::PlayerId id;
    const Core::Guid guid(std::array<std::uint8_t, 16>{user});
    ASSERT_TRUE(peers->TryAssignPlayerId(guid, id, {}));
    peers->MapPeer(user, id);
  }
  ServerBanHandler(relay, peers, std::make_shared<Relay::ServerBanState>(), logger).Apply(std::nullopt, std::nullopt);
  ASSERT_EQ(relay.kicks.size(), 2u);
  for (const auto& kick : relay.kicks) EXPECT_EQ(kick.second, DisconnectedReason::ServerBanned);
}

// Crafted image headers: just enough bytes for each reader.
std::vector<std::uint8_t> png(std::uint32_t w, std::uint32_t h, std::size_t size = 33) {
  std::vector<std::uint8_t> b = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0, 0, 0, 13, 'I', 'H', 'D', 'R'};
  // PNG stores both sizes high byte first: 64 becomes 00 00 00 40.
  for (auto v : {w, h})
    for (int s = 24; s >= 0; s -= 8) b.push_back(static_cast<std::uint8_t>(v >> s));
  // The default of 33 bytes is the signature (8) plus a full IHDR chunk (4 + 4 + 13 + 4). The max
  // keeps a small size from cutting off the dimensions. The padding leaves the checksum at zero,
  // so the accepted cases also show that the reader does not verify it.
  b.resize(std::max(size, b.size()), 0);
  return b;
}
std::vector<std::uint8_t> jpeg(bool frameFirst) {
  std::vector<std::uint8_t> b = {0xFF, 0xD8, 0xFF, 0xC4, 0x00, 0x04, 0x00, 0x00};  // DHT segment
  // With frameFirst false a scan marker (FF DA) stands before the frame header, and the reader is
  // expected to give up there instead of searching on.
  if (!frameFirst) b.insert(b.end(), {0xFF, 0xDA, 0x00, 0x02});
  // Baseline frame header: after the length and the precision byte come height and width, each 00
  // 80, that is 128.
  b.insert(b.end(), {0xFF, 0xC0, 0x00, 0x0B, 0x08, 0x00, 0x80, 0x00, 0x80, 0x03, 0x01, 0x22, 0x00});
  return b;
}
// The tag lands at offset 12 and the body at 16, so index i of a body is file offset 16 + i and
// the first four body bytes are the chunk size, left at zero. The tag needs at least four
// characters.
std::vector<std::uint8_t> webp(const char* tag, std::vector<std::uint8_t> body) {
  std::vector<std::uint8_t> b = {'R', 'I', 'F', 'F', 0, 0, 0, 0, 'W', 'E', 'B', 'P'};
  b.insert(b.end(), tag, tag + 4);
  b.insert(b.end(), body.begin(), body.end());
  b.resize(std::max<std::size_t>(b.size(), 30), 0);
  return b;
}

TEST(ServerIconRules, ChecksAndHeaderReaders) {
  using P = ServerIconProblem;
  std::vector<std::uint8_t> vp8(18, 0);  // offsets 16.. of the file
  // The three start code bytes sit at file offsets 23 to 25, followed by width and height low byte
  // first: 80 00 is 128.
  vp8[7] = 0x9D, vp8[8] = 0x01, vp8[9] = 0x2A, vp8[10] = 0x80, vp8[12] = 0x80;
  std::vector<std::uint8_t> vp8l(18, 0);
  vp8l[4] = 0x2F;
  // The lossless form packs each side minus one into 14 bits, so 127 stands for 128. The loop
  // below stores the value low byte first, right after the signature byte.
  const std::uint32_t v = (127u) | (127u << 14);  // 128 x 128
  for (int i = 0; i < 4; ++i) vp8l[5 + i] = static_cast<std::uint8_t>(v >> (8 * i));
  std::vector<std::uint8_t> badVp8l = vp8l;
  badVp8l[4] = 0x2E;
  std::vector<std::uint8_t> vp8x(18, 0);
  // The extended form stores each canvas side minus one in three bytes, at file offsets 24 and 27:
  // 255 gives 256.
  vp8x[8] = 255, vp8x[11] = 255;  // 256 x 256
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    P problem;
    ServerIconInfo info;
  };
  // The byte limit is inclusive: 262,144 (256 x 1024) passes and one more fails. Squareness is
  // judged before the side limits, which is why 32x600 is reported as NotSquare and not as too
  // small or too large. A width of 0x80000040 does not fit a signed 32-bit number and makes the
  // header unreadable.
  const std::vector<Case> cases = {
      {"empty", {}, P::Empty, {}},
      {"over the byte limit", png(64, 64, 262'145), P::TooManyBytes, {}},
      {"at the byte limit", png(64, 64, 262'144), P::None, {ServerIconFormat::Png, 64, 64}},
      {"unknown", {1, 2, 3, 4}, P::UnknownFormat, {}},
      {"512", png(512, 512), P::None, {ServerIconFormat::Png, 512, 512}},
      {"63", png(63, 63), P::TooSmall, {}},
      {"513", png(513, 513), P::TooLarge, {}},
      {"64x65", png(64, 65), P::NotSquare, {}},
      {"32x600", png(32, 600), P::NotSquare, {}},
      {"top bit", png(0x80000040u, 64), P::UnreadableHeader, {}},
      {"jpeg frame after DHT", jpeg(true), P::None, {ServerIconFormat::Jpeg, 128, 128}},
      {"jpeg scan first", jpeg(false), P::UnreadableHeader, {}},
      {"vp8", webp("VP8 ", vp8), P::None, {ServerIconFormat::WebP, 128, 128}},
      {"vp8l", webp("VP8L", vp8l), P::None, {ServerIconFormat::WebP, 128, 128}},
      {"vp8l bad signature", webp("VP8L", badVp8l), P::UnreadableHeader, {}},
      {"vp8x", webp("VP8X", vp8x), P::None, {ServerIconFormat::WebP, 256, 256}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto [problem, info] = ServerIconRules::Check(c.bytes);
    EXPECT_EQ(problem, c.problem);
    if (c.problem == P::None) {
      ASSERT_TRUE(info);
      EXPECT_EQ(*info, c.info);
    } else {
      EXPECT_FALSE(info);
    }
  }
  EXPECT_EQ(ServerIcon::Describe(P::TooSmall), "is smaller than 64x64");
  EXPECT_EQ(ServerIcon::Describe(P::TooManyBytes), "is over the 256 KiB limit");
}

using IconFixture = LoggedFixture;

TEST_F(IconFixture, FolderLookups) {
  ServerIcon icon(logger, dir);
  EXPECT_FALSE(icon.Current());  // no branding folder
  EXPECT_EQ(sink->count(), 0u);

  const auto bytes = png(128, 128);
  write(dir / "branding" / "icon.png", std::string(bytes.begin(), bytes.end()));
  // The content "x" is no image, but the expected refusal speaks of the number of icons, so that
  // rule comes before any look at the content.
  write(dir / "branding" / "icon.webp", "x");
  EXPECT_FALSE(icon.Current());
  EXPECT_EQ(sink->messages(Core::LogRenderStyle::LiteralJson).back(),
            "The server icon in branding/ is not used: there is more than one icon (icon.png, icon.webp), keep one.");
  fs::remove(dir / "branding" / "icon.webp");
  // The same result is logged once, however often it is looked up, so repeated calls cannot flood
  // the log.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(icon.Current());
  EXPECT_EQ(sink->count(), 2u);  // the refusal, then one "Using" line
  const auto loaded = *icon.Current();
  EXPECT_EQ(loaded.Hash.size(), 64u);
  EXPECT_EQ(loaded.Info.ContentType(), "image/png");
  EXPECT_EQ(sink->messages(Core::LogRenderStyle::LiteralJson).back(), "Using icon.png (128x128) as the server icon.");

  // The bytes are unchanged and still a valid PNG. The name alone makes the icon refused, since
  // its extension has to agree with the format found in the header.
  fs::rename(dir / "branding" / "icon.png", dir / "branding" / "icon.jpg");
  EXPECT_FALSE(icon.Current());
  EXPECT_EQ(sink->messages(Core::LogRenderStyle::LiteralJson).back(), "The server icon in branding/ is not used: icon.jpg holds a Png image, rename it to match.");

  fs::remove(dir / "branding" / "icon.jpg");
  // One byte over the limit. The message gives whole KiB, so 262,145 bytes also reads as 256 KiB.
  const auto big = png(64, 64, 262'145);
  write(dir / "branding" / "icon.png", std::string(big.begin(), big.end()));
  EXPECT_FALSE(icon.Current());
  EXPECT_EQ(sink->messages(Core::LogRenderStyle::LiteralJson).back(), "The server icon in branding/ is not used: icon.png is 256 KiB, over the 256 KiB limit.");
}

// HTTP client under test control: it records the request first, then waits while `open` is false,
// then throws or answers. It ignores the stop token, so a held upload ends only when the test
// opens it.
class ScriptedHttp final : public IHttpClient {
 public:
  HttpResponse Send(HttpRequest request, std::stop_token) override {
    std::unique_lock lock(mutex);
    requests.push_back(request);
    // The wait gives up the mutex while it sleeps, which lets the test set `open` in the meantime.
    released.wait(lock, [&] { return open; });
    if (throwing) throw TimeoutException("timed out");
    return answer;
  }
  const std::string& BaseAddress() const override { return base; }
  std::string base = "http://m.example/master";
  std::mutex mutex;
  std::condition_variable released;
  bool open = true;
  bool throwing = false;
  HttpResponse answer{200, "OK", "", {}};
  std::vector<HttpRequest> requests;
};

TEST_F(IconFixture, UploaderGatesRequests) {
  auto http = std::make_shared<ScriptedHttp>();
  std::int64_t now = 1'000;
  // The clock is injected and counts milliseconds, so the five-minute pause is tested without
  // waiting.
  ServerIconUploader uploader(http, logger, [&] { return now; });
  const auto data = png(64, 64);
  const ServerIcon::Loaded icon{std::make_shared<std::vector<std::uint8_t>>(data), "h", {ServerIconFormat::Png, 64, 64}};

  http->open = false;
  uploader.Request(icon);
  uploader.Request(icon);  // one upload is running: ignored
  {
    // Changing `open` under the mutex keeps the sender from missing the wake-up between its check
    // and its sleep.
    std::lock_guard lock(http->mutex);
    http->open = true;
  }
  http->released.notify_all();
  // After WaitIdle no upload is running, so the test may read `requests` and change the answer
  // without the lock.
  uploader.WaitIdle();
  ASSERT_EQ(http->requests.size(), 1u);
  // The path is resolved from the root of the host, so the /master of the base address does not
  // appear.
  EXPECT_EQ(http->requests[0].Url, "http://m.example/api/serverlist/icon");
  EXPECT_EQ(http->requests[0].Body, std::string(data.begin(), data.end()));
  EXPECT_EQ(http->requests[0].Headers[0], (std::pair<std::string, std::string>{"Content-Type", "image/png"}));

  // A refusal holds uploads back for 5 minutes; its body is cut to 300 characters.
  http->answer = {500, "", std::string(1000, 'e'), {}};
  uploader.Request(icon);
  uploader.WaitIdle();
  EXPECT_EQ(sink->messages(Core::LogRenderStyle::LiteralJson).back(), "The master server did not take the server icon (HTTP 500): " + std::string(300, 'e') +
                                         ". Retrying in 5 minutes.");
  // One millisecond short of five minutes: the request is dropped and the count stays at two, the
  // success and the refusal. The next millisecond lets one through, so the pause ends at exactly
  // 300,000. An exception then starts the same pause as a refusal.
  now += 299'999;
  uploader.Request(icon);
  uploader.WaitIdle();
  EXPECT_EQ(http->requests.size(), 2u);
  now += 1;
  http->throwing = true;
  uploader.Request(icon);
  uploader.WaitIdle();
  EXPECT_EQ(http->requests.size(), 3u);
  EXPECT_EQ(sink->messages(Core::LogRenderStyle::LiteralJson).back(), "Could not upload the server icon (timed out). Retrying in 5 minutes.");
}

// The upload's own time-out is 30 s; the reporter's stop cancels it instead of waiting it out.
TEST_F(IconFixture, AnUploadTheMasterNeverAnswersEndsWithTheReportersStop) {
  Testing::FakeMasterServer master([](const Testing::RecordedRequest&, std::size_t) { return Testing::ScriptedAnswer{200, "", true}; });
  auto uploader = std::make_shared<ServerIconUploader>(std::make_shared<CurlHttpClient>(master.BaseUrl(), std::chrono::seconds(30)),
                                                       logger);
  MasterServerReporterParts parts;
  parts.IconUploader = uploader;
  parts.Logger = logger;
  MasterServerReporter reporter(std::move(parts));
  reporter.start({});
  const auto data = png(64, 64);
  uploader->Request({std::make_shared<std::vector<std::uint8_t>>(data), "h", {ServerIconFormat::Png, 64, 64}});
  // Waiting for the request to arrive makes sure the stop meets an upload that is under way, not
  // one still to begin.
  ASSERT_TRUE(master.WaitFor([](const auto& r) { return !r.empty(); }, std::chrono::seconds(20)));

  const auto begun = std::chrono::steady_clock::now();
  reporter.stop({});
  // Six seconds is far below the 30 s time-out, so this holds only if the stop really cancels the
  // transfer.
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(6));
  EXPECT_EQ(sink->count(), 0u);  // a cancelled upload is no failure to report
  uploader->Request({std::make_shared<std::vector<std::uint8_t>>(data), "h", {ServerIconFormat::Png, 64, 64}});
  EXPECT_EQ(master.Requests().size(), 1u);  // none after the stop
}

}  // namespace
}  // namespace Halyard::Master
