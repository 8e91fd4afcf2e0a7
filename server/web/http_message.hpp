// The web host's own request and answer records. Handlers, the pipeline and the tests see only these;
// the HTTP server translates them to and from the wire in one file.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/web/compression.hpp"

namespace Halyard::Web {

using HttpHeader = std::pair<std::string, std::string>;

// Header names compare without regard to ASCII case.
bool equalsIgnoreCase(std::string_view a, std::string_view b) noexcept;
// `text` without leading and trailing spaces and tabs.
std::string_view trimBlanks(std::string_view text) noexcept;
bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) noexcept;

class HttpHeaders {
 public:
  void add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every value of the name with one.
  void set(std::string_view name, std::string value);
  void remove(std::string_view name);
  // The first value, or none.
  std::optional<std::string_view> get(std::string_view name) const;
  // Every value of the name joined by ",", or none when the name is absent.
  std::optional<std::string> joined(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }
  const std::vector<HttpHeader>& items() const noexcept { return items_; }

 private:
  std::vector<HttpHeader> items_;
};

class FileBody;

struct HttpRequest {
  std::string method;  // upper case as sent
  std::string target;  // path and query as sent
  std::string path;    // the target before '?', still percent-encoded
  std::string query;   // the target after '?', without it
  HttpHeaders headers;
  std::string body;
  // Set instead of `body` on routes that take their body as a stream: the bytes as the server spooled
  // them to a nameless file while reading (Offset 0, Length the body's size).
  std::shared_ptr<FileBody> bodyFile;
  std::string remoteAddress;  // empty when the connection has none
  // The handler admitted the request on its headers before its body was read (its rate limit is
  // already counted).
  bool admittedOnHeaders = false;
  bool secure = false;        // plain HTTP only today
  // What the handler holds for the request while its body is read and handled (its caller's
  // transfer place); released with the request.
  std::shared_ptr<const void> lease;

  // "http" or "https".
  std::string_view scheme() const noexcept { return secure ? "https" : "http"; }
};

// A body written after the headers in pieces, as its producer has them, without a thread of its own:
// the server sends the headers with chunked transfer, calls Start with a wake-up that any thread may
// call when something is ready, and on its connection's strand takes pieces until none is ready.
// Each piece goes out as one write. A pending read notices a client that goes away.
struct StreamPiece {
  std::string Bytes;  // empty: nothing ready now
  bool End = false;   // the body is complete after Bytes
};

class IStreamingBody {
 public:
  virtual ~IStreamingBody() = default;
  virtual void Start(std::function<void()> wake) = 0;
  virtual StreamPiece Take() = 0;
  // Once, when the body ends for another reason than End: the client went away (true) or a write
  // failed (false). The producer drops its subscription here.
  virtual void Stopped(bool clientGone) = 0;
  // Once, after End was written.
  virtual void Completed() {}
  // Once, when the server ends the stream itself: its lifetime is over, or StillAllowed said no.
  virtual void Closed() { Stopped(true); }
  // Asked now and then while the stream runs, on a worker (it may block): false ends the stream
  // (its login is no longer valid).
  virtual bool StillAllowed() { return true; }
};

// A body sent from an open file: `Length` bytes from `Offset`, read and written in chunks by the server
// so that a file is never held in memory whole. With a coding, the chunks are compressed on the way
// (the length of the answer is then unknown beforehand).
class FileBody {
 public:
  // Takes ownership of the descriptor.
  FileBody(int descriptor, std::uint64_t offset, std::uint64_t length) noexcept
      : descriptor_(descriptor), Offset(offset), Length(length) {}
  ~FileBody();
  FileBody(const FileBody&) = delete;
  FileBody& operator=(const FileBody&) = delete;

  int Descriptor() const noexcept { return descriptor_; }
  // Reads up to `size` bytes at `position` of the file; 0 at its end; raises IOException on failure.
  std::size_t ReadAt(std::uint64_t position, char* data, std::size_t size) const;
  // The whole range read into memory (tests and small answers only).
  std::string ReadAll() const;

 private:
  int descriptor_;

 public:
  std::uint64_t Offset;
  std::uint64_t Length;
  std::optional<ContentCoding> Coding;
};

struct HttpResponse {
  int status = 200;
  HttpHeaders headers;
  std::string body;
  std::shared_ptr<FileBody> file;  // when set, the body is sent from it and `body` is unused
  bool started = false;  // set once the server began to send
  std::shared_ptr<IStreamingBody> stream;  // set: the body follows the headers in pieces
  // Held by the server until the file is sent (its caller's transfer place).
  std::shared_ptr<const void> lease;
  // The server waits this long before it answers (a refusal that should not be asked again at once);
  // meanwhile the connection may be closed to make room like one that waits for a request.
  std::chrono::milliseconds answerAfter{0};

  void setText(int statusCode, std::string text, std::string contentType);
  // Drops everything written so far: status and headers of a failed handler must not leak.
  void clear();
};

// Splits a target into its path and query.
void splitTarget(std::string_view target, std::string& path, std::string& query);

// Percent-decoding of a path; none when an escape is malformed.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace = false);
// URI data-string escaping: everything but letters, digits and "-._~" as %XX of its UTF-8 bytes.
std::string escapeDataString(std::string_view text);

// Query values by name (exact), decoded; several values of one name joined by ",".
std::optional<std::string> queryValue(std::string_view query, std::string_view name);

// The value of one cookie of a Cookie header, or none.
std::optional<std::string> cookieValue(const HttpHeaders& headers, std::string_view name);

}  // namespace Halyard::Web
