// The minimal Beast/Asio servers the web load programs measure our host against, compiled once in
// hly_web_baselines so that no load program instantiates the wire library itself.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>

namespace Halyard::Web::Bench {

namespace Baselines {
class PingServer;
class FileServer;
class Fanout;
}  // namespace Baselines

// Answers "pong" (text/plain) to any request, keep-alive, on `threads` I/O threads on 127.0.0.1.
class BeastPingServer {
 public:
  explicit BeastPingServer(int threads);
  ~BeastPingServer();
  int port() const;

 private:
  std::unique_ptr<Baselines::PingServer> impl_;
};

// Serves `file` for any target, one connection at a time, with Beast's file body (which reads the
// file in blocks of BOOST_BEAST_FILE_BUFFER_SIZE, 4 KiB unless a program defines it otherwise).
class BeastFileServer {
 public:
  explicit BeastFileServer(std::filesystem::path file);
  ~BeastFileServer();
  int port() const;

 private:
  std::unique_ptr<Baselines::FileServer> impl_;
};

// Writes the same bytes to every connection: after a connection's first read, the chunked event
// stream head, then each published piece, in order, on two I/O threads.
class BeastFanout {
 public:
  explicit BeastFanout(int clients);
  ~BeastFanout();
  int port() const;
  std::size_t connected();
  void publish(const std::string& bytes);

 private:
  std::unique_ptr<Baselines::Fanout> impl_;
};

}  // namespace Halyard::Web::Bench
