/*
 * Finds the operator's icon in branding/, judges it by its header bytes without decoding the
 * picture, and uploads it on request. ServerIcon::Current compares what is on disk with its last
 * look and loads only after a change, passing the bytes through ServerIconRules::Check. The result
 * carries the bytes, their hash and their measurements: MasterServerReporter puts the hash into
 * heartbeats and hands the icon to ServerIconUploader when the master server asks for it. The
 * uploader sends on a worker thread, one upload at a time, and waits a while after a failure.
 */
#include "server/master/server_icon.hpp"

#include <openssl/evp.h>

#include <chrono>
#include <fstream>

#include <fmt/format.h>

#include "native/errors.hpp"
#include "server/core/host/process_hooks.hpp"

namespace Halyard::Master {

namespace {

// Like the other number readers here, this does not check bounds; the caller must have made sure
// that the bytes exist.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return (std::uint32_t(b[at]) << 24) | (std::uint32_t(b[at + 1]) << 16) | (std::uint32_t(b[at + 2]) << 8) | b[at + 3];
}
std::uint32_t be16(std::span<const std::uint8_t> b, std::size_t at) { return (std::uint32_t(b[at]) << 8) | b[at + 1]; }
std::uint32_t le16(std::span<const std::uint8_t> b, std::size_t at) { return b[at] | (std::uint32_t(b[at + 1]) << 8); }
std::uint32_t le24(std::span<const std::uint8_t> b, std::size_t at) { return le16(b, at) | (std::uint32_t(b[at + 2]) << 16); }
std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) { return le24(b, at) | (std::uint32_t(b[at + 3]) << 24); }

bool startsWith(std::span<const std::uint8_t> b, std::size_t at, std::string_view text) {
  if (b.size() < at + text.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (b[at + i] != static_cast<std::uint8_t>(text[i])) return false;
  return true;
}

// A zero side, or one too big for a signed 32-bit number, leaves Size empty, which Check reports
// as an unreadable header. A PNG width of 0xFFFFFFFF, for example, turns into -1 here.
ServerIconHeader sized(ServerIconFormat format, std::int64_t width, std::int64_t height) {
  ServerIconHeader header{format, std::nullopt};
  const auto w = static_cast<std::int32_t>(static_cast<std::uint32_t>(width));
  const auto h = static_cast<std::int32_t>(static_cast<std::uint32_t>(height));
  if (w > 0 && h > 0) header.Size = std::make_pair(w, h);
  return header;
}

// Gives 64 lowercase hex digits, two for each of the 32 digest bytes.
std::string sha256Hex(std::span<const std::uint8_t> data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
  std::string hex;
  hex.reserve(length * 2);
  for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

std::string_view formatName(ServerIconFormat format) {
  switch (format) {
    case ServerIconFormat::Png: return "Png";
    case ServerIconFormat::Jpeg: return "Jpeg";
    default: return "WebP";
  }
}

}  // namespace

std::string ServerIconInfo::ContentType() const {
  switch (Format) {
    case ServerIconFormat::Png: return "image/png";
    case ServerIconFormat::Jpeg: return "image/jpeg";
    default: return "image/webp";
  }
}

std::string ServerIconInfo::ToString() const {
  return fmt::format("ServerIconInfo {{ Format = {}, Width = {}, Height = {}, ContentType = {} }}", formatName(Format),
                     Width, Height, ContentType());
}

namespace ServerIconRules {

// An empty Format means "not this kind of image", and ReadHeader goes on to the next reader. A
// Format without a Size means the kind is known but the header is broken. The other two readers
// answer the same way.
ServerIconHeader ReadPng(std::span<const std::uint8_t> b) {
  static constexpr std::uint8_t sig[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
  if (b.size() < 8 || !std::equal(sig, sig + 8, b.begin())) return {};
  // The 8-byte signature is followed by a 4-byte chunk length, the name at 12, the width at 16 and
  // the height at 20, so 24 bytes are needed.
  if (b.size() < 24 || !startsWith(b, 12, "IHDR")) return {ServerIconFormat::Png, std::nullopt};
  return sized(ServerIconFormat::Png, be32(b, 16), be32(b, 20));
}

// Walks from segment to segment until a start-of-frame, the segment that holds the dimensions.
ServerIconHeader ReadJpeg(std::span<const std::uint8_t> b) {
  if (b.size() < 3 || b[0] != 0xFF || b[1] != 0xD8 || b[2] != 0xFF) return {};
  const ServerIconHeader unsized{ServerIconFormat::Jpeg, std::nullopt};
  // Just past the two bytes of the start-of-image marker.
  std::size_t pos = 2;
  for (;;) {
    if (!(pos + 1 < b.size()) || b[pos] != 0xFF) return unsized;
    const std::uint8_t marker = b[pos + 1];
    // These markers stand alone, with no length field to skip by.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos += 2;
      continue;
    }
    // Extra 0xFF bytes may pad the space before a marker, so only one byte is skipped.
    if (marker == 0xFF) {
      pos += 1;
      continue;
    }
    // The image ends or its compressed data begins, and no frame header has come before it.
    if (marker == 0xD9 || marker == 0xDA) return unsized;
    if (b.size() - pos < 4) return unsized;
    const std::size_t length = be16(b, pos + 2);
    // The length counts its own two bytes, so less than 2 is malformed. The second test keeps the
    // whole segment inside the data, which the reads below rely on.
    if (length < 2 || pos + 2 + length > b.size()) return unsized;
    // 0xC4, 0xC8 and 0xCC lie in the same range but are not frame headers.
    const bool startOfFrame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (startOfFrame) {
      // Seven bytes cover the length (2), precision (1), height (2) and width (2). The height
      // comes first, at pos + 5, and the width follows at pos + 7.
      if (length < 7) return unsized;
      return sized(ServerIconFormat::Jpeg, be16(b, pos + 7), be16(b, pos + 5));
    }
    // Two marker bytes plus the length: a segment at 2 with length 16 leads to the next marker at
    // 20.
    pos += 2 + length;
  }
}

ServerIconHeader ReadWebP(std::span<const std::uint8_t> b) {
  if (b.size() < 12 || !startsWith(b, 0, "RIFF") || !startsWith(b, 8, "WEBP")) return {};
  const ServerIconHeader unsized{ServerIconFormat::WebP, std::nullopt};
  // The furthest byte read below is at index 29, so this one check covers all three layouts.
  if (b.size() < 30) return unsized;
  if (startsWith(b, 12, "VP8 ")) {
    // The lossy layout has a 3-byte frame tag at 20 and then this fixed start code.
    if (b[23] != 0x9D || b[24] != 0x01 || b[25] != 0x2A) return unsized;
    // The low 14 bits are the side; the top two are a scaling hint and are masked off.
    return sized(ServerIconFormat::WebP, le16(b, 26) & 0x3FFF, le16(b, 28) & 0x3FFF);
  }
  if (startsWith(b, 12, "VP8L")) {
    if (b[20] != 0x2F) return unsized;
    const std::uint32_t v = le32(b, 21);
    // Width and height are packed as 14 bits each, both stored less one. The value 0x3FC0FF holds
    // 255 twice and gives 256 x 256.
    return sized(ServerIconFormat::WebP, (v & 0x3FFF) + 1, ((v >> 14) & 0x3FFF) + 1);
  }
  // The extended layout stores the canvas sides less one in three bytes each, after four bytes of
  // flags and reserved space.
  if (startsWith(b, 12, "VP8X")) return sized(ServerIconFormat::WebP, le24(b, 24) + 1, le24(b, 27) + 1);
  return unsized;
}

ServerIconHeader ReadHeader(std::span<const std::uint8_t> bytes) {
  if (auto png = ReadPng(bytes); png.Format) return png;
  if (auto jpeg = ReadJpeg(bytes); jpeg.Format) return jpeg;
  return ReadWebP(bytes);
}

// Returns the first problem found. The square test comes before the limits, so that comparing the
// width alone is enough for both sides.
std::pair<ServerIconProblem, std::optional<ServerIconInfo>> Check(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return {ServerIconProblem::Empty, std::nullopt};
  if (bytes.size() > kMaxBytes) return {ServerIconProblem::TooManyBytes, std::nullopt};
  const auto header = ReadHeader(bytes);
  if (!header.Format) return {ServerIconProblem::UnknownFormat, std::nullopt};
  if (!header.Size) return {ServerIconProblem::UnreadableHeader, std::nullopt};
  const auto [width, height] = *header.Size;
  if (width != height) return {ServerIconProblem::NotSquare, std::nullopt};
  if (width < kMinSide) return {ServerIconProblem::TooSmall, std::nullopt};
  if (width > kMaxSide) return {ServerIconProblem::TooLarge, std::nullopt};
  return {ServerIconProblem::None, ServerIconInfo{*header.Format, width, height}};
}

}  // namespace ServerIconRules

ServerIcon::ServerIcon(Core::Logger logger, std::filesystem::path rootDir)
    : logger_(std::move(logger)), root_(rootDir.empty() ? Core::Hosting::programDirectory() : std::move(rootDir)) {}

// Each text completes a sentence begun with the file name, as in "icon.png is not square". No
// problem gives an empty text.
std::string ServerIcon::Describe(ServerIconProblem problem) {
  switch (problem) {
    case ServerIconProblem::Empty: return "is empty";
    case ServerIconProblem::TooManyBytes: return fmt::format("is over the {} KiB limit", ServerIconRules::kMaxBytes / 1024);
    case ServerIconProblem::UnknownFormat: return "is not a PNG, JPEG or WebP image";
    case ServerIconProblem::UnreadableHeader: return "has an image header that cannot be read";
    case ServerIconProblem::NotSquare: return "is not square";
    case ServerIconProblem::TooSmall: return fmt::format("is smaller than {}x{}", ServerIconRules::kMinSide, ServerIconRules::kMinSide);
    case ServerIconProblem::TooLarge: return fmt::format("is larger than {}x{}", ServerIconRules::kMaxSide, ServerIconRules::kMaxSide);
    default: return {};
  }
}

std::optional<ServerIcon::Loaded> ServerIcon::Current() {
  static constexpr std::pair<const char*, ServerIconFormat> kNames[] = {{"icon.png", ServerIconFormat::Png},
                                                                        {"icon.jpg", ServerIconFormat::Jpeg},
                                                                        {"icon.jpeg", ServerIconFormat::Jpeg},
                                                                        {"icon.webp", ServerIconFormat::WebP}};
  // Held during the disk work too, so two callers cannot load the same change twice or mix up the
  // key and the icon.
  std::lock_guard lock(mutex_);
  const auto folder = root_ / "branding";
  struct Candidate {
    const char* name;
    ServerIconFormat format;
    std::filesystem::path file;
  };
  std::vector<Candidate> candidates;
  std::string key;
  // A look that fails other than while reading the bytes (a permission error, a file that vanishes)
  // leaves no icon; the warning comes once per change of what could be seen.
  try {
    for (const auto& [name, format] : kNames) {
      const auto file = folder / name;
      std::error_code ec;
      // With the error code a missing file is simply passed over, while the two calls below throw
      // and end the whole look.
      if (!std::filesystem::is_regular_file(file, ec)) continue;
      const auto size = std::filesystem::file_size(file);
      const auto written = std::filesystem::last_write_time(file).time_since_epoch();
      if (!key.empty()) key += "|";
      // One part per file found, made of name, size and write time in 100 ns steps and joined by
      // "|". Adding, removing, resizing or rewriting a file therefore changes the key.
      key += fmt::format("{}:{}:{}", name, size, std::chrono::duration_cast<std::chrono::nanoseconds>(written).count() / 100);
      candidates.push_back({name, format, file});
    }
  } catch (const std::exception& ex) {
    // Keys of successful looks never begin with "!", so the icon is looked at afresh once the
    // failure is over.
    const std::string failedKey = "!" + std::string(ex.what());
    if (changeKey_ != failedKey) {
      changeKey_ = failedKey;
      logger_.warning(ex, "Could not look at the server icon in {Folder}/. Not using one.", std::string("branding"));
    }
    current_.reset();
    return std::nullopt;
  }
  // Nothing changed, so the earlier outcome stands. That includes a refusal, whose warning is thus
  // not repeated with every heartbeat.
  if (changeKey_ == key) return current_;
  // Stored before loading, so a file that fails to load is not tried again until something on disk
  // changes.
  changeKey_ = key;
  if (candidates.empty()) {
    current_.reset();
  } else if (candidates.size() == 1) {
    current_ = load(candidates[0].file, candidates[0].format);
  } else {
    std::string names;
    for (const auto& c : candidates) names += (names.empty() ? "" : ", ") + std::string(c.name);
    current_ = refuse("there is more than one icon (" + names + "), keep one");
  }
  return current_;
}

// Always returns no icon, so callers can log and leave in one statement.
std::optional<ServerIcon::Loaded> ServerIcon::refuse(const std::string& reason) {
  logger_.warning("The server icon in {Folder}/ is not used: {Reason}.", std::string("branding"),
                  std::string(reason));
  return std::nullopt;
}

std::optional<ServerIcon::Loaded> ServerIcon::load(const std::filesystem::path& file, ServerIconFormat expected) {
  const std::string name = file.filename().string();
  std::uintmax_t size = 0;
  try {
    size = std::filesystem::file_size(file);
  } catch (const std::exception& ex) {
    logger_.warning(ex, "Could not read the server icon {File}. Not using it.", std::string(file.string()));
    return std::nullopt;
  }
  // Tested before reading so that a huge file is not pulled into memory. Check tests the size
  // again on the bytes actually read, as the file may have grown since.
  if (size > ServerIconRules::kMaxBytes)
    return refuse(fmt::format("{} is {} KiB, over the {} KiB limit", name, size / 1024, ServerIconRules::kMaxBytes / 1024));
  auto data = std::make_shared<std::vector<std::uint8_t>>();
  {
    std::ifstream in(file, std::ios::binary);
    if (in) data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // A file that cannot be opened has failed without reaching its end. An empty file gets past
    // this and is refused by Check.
    if (!in && !in.eof()) {
      const std::runtime_error error("The file could not be read.");
      logger_.warning(error, "Could not read the server icon {File}. Not using it.", std::string(file.string()));
      return std::nullopt;
    }
  }
  const auto [problem, info] = ServerIconRules::Check(*data);
  if (problem != ServerIconProblem::None) return refuse(name + " " + Describe(problem));
  // The contents decide the format, and the name has to agree: a PNG saved as icon.jpg is refused.
  if (info->Format != expected)
    return refuse(fmt::format("{} holds a {} image, rename it to match", name, formatName(info->Format)));
  logger_.information("Using {File} ({Width}x{Height}) as the server icon.", std::string(name), info->Width,
                      info->Height);
  Loaded loaded{data, sha256Hex(*data), *info};
  return loaded;
}

ServerIconUploader::ServerIconUploader(std::shared_ptr<IHttpClient> http, Core::Logger logger, MonotonicMs clock)
    : http_(std::move(http)), logger_(std::move(logger)), clock_(std::move(clock)) {
  // The default clock is monotonic, so changing the system time neither shortens nor stretches the
  // hold-back.
  if (!clock_) {
    clock_ = [] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
    };
  }
}

ServerIconUploader::~ServerIconUploader() { Stop(); }

void ServerIconUploader::Stop() {
  std::lock_guard lock(threadMutex_);
  // Set under the mutex, so a Request that gets the lock afterwards starts no new worker. Joining
  // with the mutex held cannot deadlock, because the worker never takes it.
  stopped_ = true;
  if (worker_.joinable()) {
    worker_.request_stop();
    worker_.join();
  }
}

void ServerIconUploader::WaitIdle() {
  std::lock_guard lock(threadMutex_);
  if (worker_.joinable()) worker_.join();
}

// A request made during the hold-back, during another upload or after Stop is dropped, not
// remembered. The upload runs on the worker, so the telemetry loop does not wait for it.
void ServerIconUploader::Request(const ServerIcon::Loaded& icon) {
  if (clock_() < nextAllowedMs_.load(std::memory_order_acquire)) return;
  // The exchange lets exactly one of several simultaneous callers go on.
  if (busy_.exchange(1, std::memory_order_acq_rel) == 1) return;
  std::lock_guard lock(threadMutex_);
  if (stopped_) return;
  if (worker_.joinable()) worker_.join();  // the previous upload has finished: busy was 0
  // The icon is captured by copy, as the caller's reference may be gone before the upload ends.
  worker_ = std::jthread([this, icon](std::stop_token cancel) {
    try {
      // A refused, failed or cancelled upload blocks new requests for kHoldBackMs; a successful
      // one sets no delay.
      if (!UploadAsync(icon, cancel)) nextAllowedMs_.store(clock_() + kHoldBackMs, std::memory_order_release);
    } catch (...) {
    }
    // Reached after an exception as well; if the flag stayed at 1, every later request would be
    // dropped.
    busy_.store(0, std::memory_order_release);
  });
}

// Blocks until the answer is in, which is why it runs on the worker. Returns true only for a 2xx
// answer; a cancellation gives false without a log line.
bool ServerIconUploader::UploadAsync(const ServerIcon::Loaded& icon, std::stop_token cancel) {
  try {
    HttpRequest request;
    request.Method = "POST";
    request.Url = ResolveAbsolutePath(http_->BaseAddress(), "/api/serverlist/icon");
    request.Body.assign(icon.Data->begin(), icon.Data->end());
    request.Headers.emplace_back("Content-Type", icon.Info.ContentType());
    const auto response = http_->Send(std::move(request), cancel);
    if (response.StatusCode >= 200 && response.StatusCode <= 299) {
      logger_.information("Uploaded the server icon to the master server.");
      return true;
    }
    logger_.warning("The master server did not take the server icon (HTTP {StatusCode}): {Reason}. Retrying in {Minutes} minutes.",
                    response.StatusCode, std::string(response.Body.substr(0, 300)), 5);
    return false;
  } catch (const OperationCanceledException&) {
    return false;
  } catch (const std::exception& ex) {
    logger_.warning("Could not upload the server icon ({Reason}). Retrying in {Minutes} minutes.",
                    std::string(ex.what()), 5);
    return false;
  }
}

}  // namespace Halyard::Master
