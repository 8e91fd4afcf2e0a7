// The server's icon for the public list: at most one image in branding/ beside the program, checked
// without decoding (format by signature, size from the header, limits on bytes and pixels), kept
// with its SHA-256, and uploaded when the master server asks for it.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <stop_token>
#include <thread>
#include <vector>

#include "server/core/logging/logger.hpp"
#include "server/master/master_http_client.hpp"

namespace Halyard::Master {

enum class ServerIconFormat : std::int32_t { Png = 0, Jpeg = 1, WebP = 2 };

struct ServerIconInfo {
  ServerIconFormat Format = ServerIconFormat::Png;
  std::int32_t Width = 0;
  std::int32_t Height = 0;

  std::string ContentType() const;
  friend bool operator==(const ServerIconInfo&, const ServerIconInfo&) = default;
  std::string ToString() const;
};

enum class ServerIconProblem : std::int32_t {
  None = 0,
  Empty,
  TooManyBytes,
  UnknownFormat,
  UnreadableHeader,
  NotSquare,
  TooSmall,
  TooLarge,
};

struct ServerIconHeader {
  std::optional<ServerIconFormat> Format;
  std::optional<std::pair<std::int32_t, std::int32_t>> Size;  // width, height, both above zero
};

namespace ServerIconRules {
inline constexpr std::size_t kMaxBytes = 262'144;
inline constexpr std::int32_t kMinSide = 64;
inline constexpr std::int32_t kMaxSide = 512;

ServerIconHeader ReadPng(std::span<const std::uint8_t> bytes);
ServerIconHeader ReadJpeg(std::span<const std::uint8_t> bytes);
ServerIconHeader ReadWebP(std::span<const std::uint8_t> bytes);
// The first reader that recognises a signature decides.
ServerIconHeader ReadHeader(std::span<const std::uint8_t> bytes);
// The problem, and the info only when there is none.
std::pair<ServerIconProblem, std::optional<ServerIconInfo>> Check(std::span<const std::uint8_t> bytes);
}  // namespace ServerIconRules

class ServerIcon {
 public:
  struct Loaded {
    std::shared_ptr<const std::vector<std::uint8_t>> Data;
    std::string Hash;  // SHA-256, 64 lower-case hex digits
    ServerIconInfo Info;
    friend bool operator==(const Loaded&, const Loaded&) = default;
  };

  explicit ServerIcon(Core::Logger logger, std::filesystem::path rootDir = {});
  // Looks at branding/ again only when its candidates' names, sizes or times changed; thread-safe.
  std::optional<Loaded> Current();
  static std::string Describe(ServerIconProblem problem);

 private:
  std::optional<Loaded> load(const std::filesystem::path& file, ServerIconFormat expected);
  std::optional<Loaded> refuse(const std::string& reason);

  Core::Logger logger_;
  std::filesystem::path root_;
  std::mutex mutex_;
  std::optional<std::string> changeKey_;
  std::optional<Loaded> current_;
};

// Uploads the icon when asked, one upload at a time; after a failure further requests are ignored
// for 5 minutes.
class ServerIconUploader {
 public:
  using MonotonicMs = std::function<std::int64_t()>;

  ServerIconUploader(std::shared_ptr<IHttpClient> http, Core::Logger logger, MonotonicMs clock = {});
  ~ServerIconUploader();

  // Returns at once; the upload runs on a thread of its own.
  void Request(const ServerIcon::Loaded& icon);
  // True when the master server took the icon; never throws. A cancelled upload is not logged.
  bool UploadAsync(const ServerIcon::Loaded& icon, std::stop_token cancel = {});
  // Waits for a running upload (tests).
  void WaitIdle();
  // Cancels a running upload, waits for it to end and ignores further requests (shutdown).
  void Stop();

  static constexpr std::int64_t kHoldBackMs = 300'000;

 private:
  std::shared_ptr<IHttpClient> http_;
  Core::Logger logger_;
  MonotonicMs clock_;
  std::atomic<std::int64_t> nextAllowedMs_{0};
  std::atomic<std::int32_t> busy_{0};
  std::mutex threadMutex_;
  bool stopped_ = false;
  std::jthread worker_;
};

}  // namespace Halyard::Master
