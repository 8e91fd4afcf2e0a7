// What one client can hold of the HTTP server: an answer nobody reads is dropped after the write
// time-out, a kept-alive connection is closed when it idles, connections are capped in all and per
// address (when all places are taken the longest idle one makes room), and a descriptor limit leaves room for the program's own files however many connect.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "server/core/guid.hpp"
#include "server/web/http_server.hpp"
#include "tests/web/http_client.hpp"

namespace fs = std::filesystem;
using namespace Halyard;
using namespace Halyard::Web;
using namespace Halyard::Web::Testing;
using namespace std::chrono_literals;

namespace {

// "/big": a large file the test keeps a weak hold on; "/open": opens a few files and answers how many
// opened; "/spool": streams its body; "/callback": calls outside for anyone and waits until the test
// releases it; "/token": waits on outside keys (answers at once); anything else: "ok".
class FileHandler final : public IHttpHandler {
 public:
  explicit FileHandler(fs::path folder) : folder_(std::move(folder)) {}

  bool streamsBody(const HttpRequest& request) const override { return request.path == "/spool" || request.path == "/token-spool"; }
  bool callsOutside(const HttpRequest& request) const override { return request.path == "/callback"; }
  bool waitsOnOutside(const HttpRequest& request) const override {
    return request.path == "/token" || request.path == "/token-spool" || request.path == "/token-hold";
  }
  // "/refuse" is refused on its headers: its connection lingers, and may make room, after the answer.
  bool admitsBody(HttpRequest& request, HttpResponse& response) override {
    if (request.path != "/refuse") return true;
    response.setText(403, "refused", "text/plain");
    return false;
  }

  void handle(HttpRequest& request, HttpResponse& response) override {
    if (request.path == "/token-hold") {
      std::unique_lock lock(mutex);
      ++holdsRunning;
      changed.notify_all();
      changed.wait(lock, [&] { return holdsReleased; });
      response.setText(200, "held", "text/plain");
      return;
    }
    if (request.path == "/callback") {
      std::unique_lock lock(mutex);
      ++callbacksRunning;
      changed.notify_all();
      changed.wait(lock, [&] { return callbacksReleased; });
      response.setText(200, "called", "text/plain");
      return;
    }
    if (request.path == "/big") {
      const int fd = ::open((folder_ / "big").c_str(), O_RDONLY | O_CLOEXEC);
      auto file = std::make_shared<FileBody>(fd, 0, kBigSize);
      std::lock_guard lock(mutex);
      bigFiles.push_back(file);
      response.status = 200;
      response.headers.set("Content-Type", "application/octet-stream");
      response.file = std::move(file);
      return;
    }
    if (request.path == "/open") {
      int opened = 0;
      std::vector<int> fds;
      for (int i = 0; i < 8; ++i) {
        const int fd = ::open((folder_ / "big").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) fds.push_back(fd), ++opened;
      }
      for (const int fd : fds) ::close(fd);
      response.setText(200, "opened " + std::to_string(opened), "text/plain");
      return;
    }
    response.setText(200, "ok", "text/plain");
  }

  static constexpr std::uint64_t kBigSize = 256ull * 1024 * 1024;
  std::mutex mutex;
  std::condition_variable changed;
  int callbacksRunning = 0;
  bool callbacksReleased = false;
  int holdsRunning = 0;
  bool holdsReleased = false;
  std::vector<std::weak_ptr<FileBody>> bigFiles;

 private:
  fs::path folder_;
};

class Connections : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = fs::temp_directory_path() / ("hly-connections-" + Core::Guid::newGuid().toString());
    fs::create_directories(folder_);
    // Sparse: large to send, nothing on disk.
    const int fd = ::open((folder_ / "big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(FileHandler::kBigSize)), 0);
    ::close(fd);
    handler_ = std::make_shared<FileHandler>(folder_);
    ::getrlimit(RLIMIT_NOFILE, &savedLimit_);
  }
  void TearDown() override {
    if (server_) server_->stop();
    ::setrlimit(RLIMIT_NOFILE, &savedLimit_);
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  void start(HttpServerOptions options) {
    options.listenAddress = "127.0.0.1";
    options.spoolDirectory = folder_.string();
    server_ = std::make_unique<HttpServer>(options, handler_, Core::Logger());
    server_->start();
  }
  // Waits with a generous ceiling for the server's count of open connections.
  bool waitingReaches(std::size_t count) {
    for (int i = 0; i < 2000 && server_->waitingConnectionCount() < count; ++i) std::this_thread::sleep_for(10ms);
    return server_->waitingConnectionCount() >= count;
  }
  bool connectionsDropTo(std::size_t count) {
    for (int i = 0; i < 2000 && server_->connectionCount() > count; ++i) std::this_thread::sleep_for(10ms);
    return server_->connectionCount() == count;
  }
  std::string get(RawConnection& raw, std::string_view path) {
    if (!raw.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n")) return {};
    return raw.readUntil("\r\n\r\nok");
  }

  fs::path folder_;
  rlimit savedLimit_{};
  std::shared_ptr<FileHandler> handler_;
  std::unique_ptr<HttpServer> server_;
};

}  // namespace

TEST_F(Connections, AnAnswerNobodyReadsIsDroppedAndReleasesItsFile) {
  HttpServerOptions options;
  options.writeTimeout = 300ms;
  start(options);
  std::vector<std::unique_ptr<RawConnection>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(readers.back()->send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n"));
  }
  for (int i = 0; i < 1000; ++i) {
    std::lock_guard lock(handler_->mutex);
    if (handler_->bigFiles.size() == 3) break;
    std::this_thread::sleep_for(10ms);
  }
  // Nobody reads: once the socket buffers are full, the writes stall and the connections go.
  ASSERT_TRUE(connectionsDropTo(0)) << server_->connectionCount();
  std::lock_guard lock(handler_->mutex);
  ASSERT_EQ(handler_->bigFiles.size(), 3u);
  for (const auto& file : handler_->bigFiles) EXPECT_TRUE(file.expired());
}

TEST_F(Connections, AKeptAliveConnectionThatIdlesIsClosedButANewOneWaitsForItsFirstRequest) {
  HttpServerOptions options;
  options.keepAliveTimeout = 200ms;
  start(options);
  RawConnection idle(server_->port());
  RawConnection busy(server_->port());
  EXPECT_NE(get(idle, "/").find("200 OK"), std::string::npos);
  // Requests that keep coming within the idle time keep the connection.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NE(get(busy, "/").find("200 OK"), std::string::npos);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(idle.endedByPeer());
  // A connection that has not yet sent its first request has the read time-out (30 s), not the idle one.
  RawConnection fresh(server_->port());
  std::this_thread::sleep_for(600ms);
  EXPECT_NE(get(fresh, "/").find("200 OK"), std::string::npos);
}

TEST_F(Connections, CapsInAllAndPerAddressWithTheLongestIdleMakingRoom) {
  HttpServerOptions options;
  options.maxConnections = 5;
  options.maxConnectionsPerAddress = 3;
  start(options);
  ASSERT_EQ(server_->connectionCap(), 5u);
  struct Case {
    const char* from;
    bool served;
  };
  // Three from one address, the fourth refused; two more from others fill the total; the next one
  // takes the place of the connection that has waited longest for its next request.
  const Case cases[] = {{"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", true}, {"127.0.0.1", false},
                        {"127.0.0.2", true}, {"127.0.0.3", true}, {"127.0.0.4", true}};
  std::vector<std::unique_ptr<RawConnection>> held;
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + (c.served ? " served" : " refused"));
    auto raw = std::make_unique<RawConnection>(server_->port(), c.from);
    ASSERT_TRUE(raw->connected());
    if (c.served) {
      EXPECT_NE(get(*raw, "/").find("200 OK"), std::string::npos);
      held.push_back(std::move(raw));
      // The answer can reach us before its session waits again: the order of waiting is the order
      // the server saw, so the next connection opens once this one is back on the list (the one
      // past the cap has made another leave it).
      if (held.size() <= options.maxConnections) {
        ASSERT_TRUE(waitingReaches(held.size()));
      }
    } else {
      EXPECT_TRUE(raw->endedByPeer());
    }
  }
  EXPECT_TRUE(held[0]->endedByPeer());
  // Closing the held ones frees their places.
  held.clear();
  ASSERT_TRUE(connectionsDropTo(0));
  RawConnection again(server_->port(), "127.0.0.1");
  EXPECT_NE(get(again, "/").find("200 OK"), std::string::npos);
}

TEST_F(Connections, AFloodAtTheDescriptorLimitLeavesTheProgramItsFiles) {
  // A tight limit: what is open now and 64 more.
  std::size_t open = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++open;
  rlimit tight = savedLimit_;
  tight.rlim_cur = open + 64;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);
  HttpServerOptions options;
  options.maxConnectionsPerAddress = 10'000;
  options.descriptorReserve = 16;
  start(options);
  EXPECT_LT(server_->connectionCap(), 32u);

  // The flood comes from another process, so its own sockets do not count against our limit.
  int ready[2];
  int release[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(release), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(release[1]);
    ::close(ready[0]);
    ::setrlimit(RLIMIT_NOFILE, &savedLimit_);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server_->port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 200; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }
    char byte = 1;
    (void)!::write(ready[1], &byte, 1);
    (void)!::read(release[0], &byte, 1);
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  ::close(ready[1]);
  ::close(release[0]);
  char byte = 0;
  ASSERT_EQ(::read(ready[0], &byte, 1), 1);
  // Let the server take in what it will of the flood.
  for (int i = 0; i < 500 && server_->connectionCount() < server_->connectionCap(); ++i) std::this_thread::sleep_for(10ms);
  std::this_thread::sleep_for(200ms);

  // A client that comes now takes the place of an idle one, and its handler still opens its files.
  RawConnection mine(server_->port(), "127.0.0.2");
  ASSERT_TRUE(mine.connected());
  ASSERT_TRUE(mine.send("GET /open HTTP/1.1\r\nHost: x\r\n\r\n"));
  EXPECT_NE(mine.readUntil("opened 8").find("opened 8"), std::string::npos);

  ::close(release[1]);
  ::close(ready[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(connectionsDropTo(1));
  RawConnection after(server_->port());
  EXPECT_NE(get(after, "/").find("200 OK"), std::string::npos);
}

TEST_F(Connections, TransfersInProgressLeavePlacesForNewConnections) {
  HttpServerOptions options;
  options.maxConnections = 8;
  options.maxConnectionsPerAddress = 8;
  options.minBodyRate = 0;  // the trickle is another test's: here every upload stays in progress
  start(options);
  ASSERT_EQ(server_->transferCap(), 6u);  // a quarter of the places kept
  // Eight uploads begin and never finish: six are read, the two past them are answered 503.
  std::vector<std::unique_ptr<RawConnection>> uploads;
  int busy = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    uploads.push_back(std::make_unique<RawConnection>(server_->port(), "127.0.0.9"));
    ASSERT_TRUE(uploads.back()->send("PUT /spool HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\nsome"));
    if (i < 6) {
      for (int wait = 0; wait < 2000 && server_->transferCount() < i + 1; ++wait) std::this_thread::sleep_for(10ms);
      ASSERT_EQ(server_->transferCount(), i + 1);
    } else {
      busy += uploads.back()->readUntil("\r\n\r\n").starts_with("HTTP/1.1 503");
    }
  }
  EXPECT_EQ(busy, 2);
  // Every place is open, yet a new caller gets in: a refused connection makes room.
  RawConnection mine(server_->port(), "127.0.0.2");
  ASSERT_TRUE(mine.connected());
  EXPECT_NE(get(mine, "/").find("200 OK"), std::string::npos);
  EXPECT_EQ(server_->transferCount(), 6u);
  uploads.clear();
  ASSERT_TRUE(connectionsDropTo(1));
  EXPECT_EQ(server_->transferCount(), 0u);
}

TEST_F(Connections, ABodyThatTricklesIsCutAtTheLeastRate) {
  HttpServerOptions options;
  options.minBodyRate = 1000;
  options.bodyRateGrace = 300ms;
  start(options);
  // A byte every 50 ms: each read comes well inside the read time-out, the rate far below the least.
  RawConnection slow(server_->port());
  ASSERT_TRUE(slow.send("PUT /spool HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n"));
  bool cut = false;
  for (int i = 0; i < 400 && !cut; ++i) {
    cut = !slow.send("x");
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(cut);
  ASSERT_TRUE(connectionsDropTo(0));
  // A body at a sound rate is read whole.
  RawConnection quick(server_->port());
  ASSERT_TRUE(quick.send("PUT /spool HTTP/1.1\r\nHost: x\r\nContent-Length: 100000\r\n\r\n" + std::string(100000, 'y')));
  EXPECT_NE(quick.readUntil("\r\n\r\nok").find("200 OK"), std::string::npos);
}

// Answers piled up for a client that pipelines requests and reads nothing keep the least rate as a
// file does: the connection goes soon after the grace time, not after the long write time-out.
TEST_F(Connections, PipelinedAnswersNobodyReadsAreCutAtTheLeastRate) {
  HttpServerOptions options;
  options.minBodyRate = 1000;
  options.bodyRateGrace = 300ms;
  options.writeTimeout = 600s;
  start(options);
  RawConnection greedy(server_->port(), nullptr, 64 * 1024);
  ASSERT_TRUE(greedy.connected());
  std::string block;
  while (block.size() < 64 * 1024) block += "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
  std::atomic<bool> sending{true};
  std::thread sender([&] {
    while (sending && greedy.send(block)) {
    }
  });
  ASSERT_TRUE(waitingReaches(0));
  // Well inside the write time-out: only the least rate can end it this soon. The socket buffers
  // fill first, at the speed the server answers, which under the sanitizers is slow.
  bool cut = false;
  for (int i = 0; i < 30000 && !cut; ++i) {
    cut = server_->connectionCount() == 0;
    if (!cut) std::this_thread::sleep_for(10ms);
  }
  sending = false;
  sender.join();  // its send fails once the server closed, or after its own time-out
  EXPECT_TRUE(cut) << server_->connectionCount();
}

// A spooled upload's login is checked on its headers, on the threads token checks use; its handler,
// once the body is in, runs on the workers: uploads do not hold up other token checks.
TEST_F(Connections, ASpooledUploadsHandlerRunsOnTheWorkersOnceItsLoginIsChecked) {
  HttpServerOptions options;
  options.outsideThreads = 1;
  start(options);
  RawConnection upload(server_->port());
  ASSERT_TRUE(upload.send("PUT /token-spool HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  ASSERT_NE(upload.readUntil("100 Continue\r\n\r\n").find("100 Continue"), std::string::npos);
  // The one thread of the token checks is now held.
  RawConnection hold(server_->port());
  ASSERT_TRUE(hold.send("GET /token-hold HTTP/1.1\r\nHost: x\r\n\r\n"));
  {
    std::unique_lock lock(handler_->mutex);
    ASSERT_TRUE(handler_->changed.wait_for(lock, 30s, [&] { return handler_->holdsRunning == 1; }));
  }
  ASSERT_TRUE(upload.send("12345"));
  EXPECT_NE(upload.readUntil("\r\n\r\nok").find("200 OK"), std::string::npos);
  {
    std::lock_guard lock(handler_->mutex);
    handler_->holdsReleased = true;
  }
  handler_->changed.notify_all();
  EXPECT_NE(hold.readUntil("held").find("200 OK"), std::string::npos);
}

TEST_F(Connections, OutsideCallsForAnyoneRunAFewAtATimeApartFromTokenChecks) {
  HttpServerOptions options;
  options.loginThreads = 2;
  options.loginQueue = 4;
  start(options);
  // Six callbacks whose outside call never ends: two run, two wait, the last two are refused at once.
  std::vector<std::unique_ptr<RawConnection>> callbacks;
  for (int i = 0; i < 6; ++i) {
    callbacks.push_back(std::make_unique<RawConnection>(server_->port()));
    ASSERT_TRUE(callbacks.back()->send("GET /callback HTTP/1.1\r\nHost: x\r\n\r\n"));
    if (i < 2) {
      std::unique_lock lock(handler_->mutex);
      ASSERT_TRUE(handler_->changed.wait_for(lock, 30s, [&] { return handler_->callbacksRunning == i + 1; }));
    }
  }
  // Which two of the last four are refused depends on the order the server reads their requests
  // in; the refused two are answered at once, while the other two still wait.
  std::vector<std::future<std::string>> heads;
  for (std::size_t i = 2; i < 6; ++i) {
    heads.push_back(std::async(std::launch::async, [c = callbacks[i].get()] { return c->readUntil("\r\n\r\n"); }));
  }
  std::vector<std::string> answered(6);
  std::vector<bool> taken(6, false);
  int refused = 0;
  for (int wait = 0; wait < 3000 && refused < 2; ++wait) {
    for (std::size_t k = 0; k < heads.size(); ++k) {
      if (!taken[k + 2] && heads[k].wait_for(0ms) == std::future_status::ready) {
        taken[k + 2] = true;
        answered[k + 2] = heads[k].get();
        refused += answered[k + 2].starts_with("HTTP/1.1 503");
      }
    }
    if (refused < 2) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(refused, 2);
  // A token check is not queued behind them.
  RawConnection token(server_->port());
  EXPECT_NE(get(token, "/token").find("200 OK"), std::string::npos);
  {
    std::lock_guard lock(handler_->mutex);
    EXPECT_EQ(handler_->callbacksRunning, 2);
    handler_->callbacksReleased = true;
  }
  handler_->changed.notify_all();
  int admitted = 0;
  for (std::size_t i = 0; i < 6; ++i) {
    if (answered[i].starts_with("HTTP/1.1 503")) continue;
    std::string answer = i < 2 ? callbacks[i]->readUntil("called") : taken[i] ? answered[i] : heads[i - 2].get();
    if (answer.find("called") == std::string::npos) answer += callbacks[i]->readUntil("called");
    EXPECT_NE(answer.find("200 OK"), std::string::npos) << i;
    EXPECT_NE(answer.find("called"), std::string::npos) << i;
    ++admitted;
  }
  EXPECT_EQ(admitted, 4);
}

TEST_F(Connections, ChurnAtTheCapKeepsTheWaitingListWhole) {
  HttpServerOptions options;
  options.maxConnections = 4;
  options.maxConnectionsPerAddress = 64;
  start(options);
  // Refused uploads linger on the waiting list while newcomers make room by closing the oldest of
  // them, and the refused clients close their ends at the same moments: entries of sessions going
  // away must leave the list once, whoever comes first.
  std::vector<std::thread> clients;
  std::atomic<int> answered{0};
  for (int t = 0; t < 6; ++t) {
    clients.emplace_back([&, t] {
      const std::string from = "127.0.1." + std::to_string(t + 1);
      for (int i = 0; i < 150; ++i) {
        RawConnection raw(server_->port(), from.c_str());
        if (!raw.send("PUT /refuse HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n")) continue;
        if (i % 2 == 0 && raw.readUntil("refused").find("403") != std::string::npos) answered.fetch_add(1);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_GT(answered.load(), 0);
  ASSERT_TRUE(connectionsDropTo(0));
  RawConnection after(server_->port());
  EXPECT_NE(get(after, "/").find("200 OK"), std::string::npos);
}
