// Response compression at the fastest level: Brotli, then gzip, chosen by Accept-Encoding.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace Halyard::Web {

enum class ContentCoding { Brotli, Gzip };

// The coding the request accepts, in our order of preference; none when it accepts neither.
std::optional<ContentCoding> chooseCoding(std::string_view acceptEncoding);
std::string compressBody(std::string_view body, ContentCoding coding);
std::string_view codingName(ContentCoding coding) noexcept;

// Compresses a body that arrives in pieces (a file streamed from disk), at the same fastest level.
class StreamCompressor {
 public:
  explicit StreamCompressor(ContentCoding coding);
  ~StreamCompressor();
  StreamCompressor(const StreamCompressor&) = delete;
  StreamCompressor& operator=(const StreamCompressor&) = delete;

  // Appends to `out` what the input yields; `last` ends the stream (the input may then be empty).
  void process(std::string_view input, bool last, std::string& out);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace Halyard::Web
