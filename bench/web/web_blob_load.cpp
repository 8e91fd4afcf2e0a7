// A large stored blob (256 MiB by default) downloaded from our content route (HttpServer,
// WebApplication, GET /api/content/blobs/{sha256} and the file sender) against a minimal Beast
// server sending the same file with its file body. One client on loopback reads each answer to its
// end over a kept-alive connection, alternating between the two servers.
//   web_blob_load [--mib N] [--rounds R]
// Prints the median MB/s of each and the ratio (goal: ours at least 0.8 of Beast's). Exits 1 when
// an answer is not 200 with the whole file.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/web/beast_baselines.hpp"
#include "server/core/logging/logger.hpp"
#include "server/web/content/content_endpoints.hpp"
#include "server/web/content/content_package.hpp"
#include "server/web/content/mod_manager.hpp"
#include "server/web/http_server.hpp"
#include "server/web/web_application.hpp"
#include "server/web/web_clock.hpp"

namespace fs = std::filesystem;
using namespace Halyard;
using namespace Halyard::Web;
using Clock = std::chrono::steady_clock;

namespace {

// A kept-alive client connection that reads whole answers and counts their body bytes.
class Downloader {
 public:
  explicit Downloader(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Downloader() {
    if (fd_ >= 0) ::close(fd_);
  }

  // The body size of a 200 answer read to its end, or -1.
  std::int64_t get(const std::string& target) {
    if (fd_ < 0) return -1;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: bench\r\n\r\n";
    if (::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return -1;
    std::string head;
    std::size_t end = std::string::npos;
    while ((end = head.find("\r\n\r\n")) == std::string::npos) {
      const auto n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) return -1;
      head.append(buffer_.data(), static_cast<std::size_t>(n));
    }
    if (head.compare(0, 12, "HTTP/1.1 200") != 0) return -1;
    std::string lower = head.substr(0, end);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    const auto length = lower.find("content-length:");
    if (length == std::string::npos) return -1;
    const std::int64_t expected = std::atoll(lower.c_str() + length + 15);
    std::int64_t got = static_cast<std::int64_t>(head.size() - end - 4);
    while (got < expected) {
      const auto n = ::recv(fd_, buffer_.data(), buffer_.size(), 0);
      if (n <= 0) return -1;
      got += n;
    }
    return got == expected ? got : -1;
  }

 private:
  int fd_ = -1;
  std::vector<char> buffer_ = std::vector<char>(256 * 1024);
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  std::int64_t mib = 256;
  int rounds = 5;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--mib") == 0) mib = std::max<std::int64_t>(1, std::atoll(argv[i + 1]));
    if (std::strcmp(argv[i], "--rounds") == 0) rounds = std::max(1, std::atoi(argv[i + 1]));
  }
  std::string pattern = (fs::temp_directory_path() / "hly-blob-load-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return 2;
  const fs::path root = pattern;
  // A stored type (never compressed), as a packed game archive is.
  const fs::path file = root / "modloader" / "@GAME" / "big.pak";
  const std::int64_t size = mib << 20;
  fs::create_directories(file.parent_path());
  {
    std::ofstream out(file, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>((i * 2654435761u) >> 13);
    for (std::int64_t i = 0; i < mib; ++i) {
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  auto mods = std::make_shared<ModManager>(Core::Logger(), root);
  mods->RebuildModDownloadCacheAsync();
  std::string digest;
  for (const auto& [sha, source] : mods->Blobs())
    if (source.FullPath && source.Size == size) digest = sha;
  if (digest.empty()) {
    std::fprintf(stderr, "the blob was not indexed\n");
    return 1;
  }

  auto app = std::make_shared<WebApplication>(WebApplicationSettings{}, Core::Logger(), std::make_shared<SystemWebClock>());
  auto content = app->MapGroup("/api/content");
  // The caller's token check is not what is measured here.
  content.Conventions().AllowAnonymous();
  ContentEndpoints::MapContentEndpoints(content, mods, Core::Logger());
  HttpServerOptions options;
  options.listenAddress = "127.0.0.1";
  HttpServer ours(options, app, Core::Logger());
  ours.start();
  Bench::BeastFileServer beastServer(file);

  Downloader fromOurs(ours.port());
  Downloader fromBeast(beastServer.port());
  const std::string target = "/api/content/blobs/" + digest;
  std::vector<double> oursMBs, beastMBs;
  bool ok = true;
  // One warm-up each, so both read the file from the page cache.
  ok = ok && fromOurs.get(target) == size && fromBeast.get("/big.pak") == size;
  for (int r = 0; r < rounds && ok; ++r) {
    auto start = Clock::now();
    ok = ok && fromOurs.get(target) == size;
    oursMBs.push_back(static_cast<double>(size) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count());
    start = Clock::now();
    ok = ok && fromBeast.get("/big.pak") == size;
    beastMBs.push_back(static_cast<double>(size) / 1e6 / std::chrono::duration<double>(Clock::now() - start).count());
  }
  ours.stop();
  std::error_code ec;
  fs::remove_all(root, ec);
  if (!ok) {
    std::fprintf(stderr, "a download failed or came short\n");
    return 1;
  }
  const double a = median(oursMBs), b = median(beastMBs);
  std::printf("stored blob of %lld MiB, %d rounds, one kept-alive client\n", static_cast<long long>(mib), rounds);
  std::printf("  ours  %.0f MB/s (median)\n  beast %.0f MB/s (median)\n  ratio %.2f (goal >= 0.8)\n", a, b, a / b);
  return 0;
}
