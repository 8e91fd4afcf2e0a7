// The file sender over a real listener and real files: byte ranges, date preconditions, If-Range,
// compression in transit (never of a range), bytes held in memory, and a large file that is
// streamed rather than read whole.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "server/core/guid.hpp"
#include "server/core/logging/test_log_sink.hpp"
#include "server/web/static_files.hpp"
#include "server/web/web_application.hpp"
#include "tests/web/http_client.hpp"

namespace fs = std::filesystem;
using namespace Halyard;
using namespace Halyard::Web;
using namespace Halyard::Web::Testing;

namespace {

// Every route of the fixture passes this value, and the file and memory tests expect it back
// unchanged as Cache-Control on each answer, 304, 412 and 416 included.
constexpr std::string_view kImmutable = "private, max-age=31536000, immutable";
// 2026-01-02 03:04:05 UTC, and the file's time 0.7 s later: the header carries whole seconds.
constexpr std::int64_t kModified = 1767323045;
// The HTTP date of kModified; change the two together, since the tests both send this text in
// preconditions and expect it back as Last-Modified.
const std::string kModifiedText = "Fri, 02 Jan 2026 03:04:05 GMT";

// The letters repeat every 26 bytes, so a slice taken at a wrong offset shows up unless it is off
// by a multiple of 26: offset 990 holds 'c', because 990 % 26 is 2. The repetition also gives the
// compressor something to shrink.
std::string pattern(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) out[i] = static_cast<char>('a' + i % 26);
  return out;
}

// Access and modification time get the same value. ASSERT_EQ needs a void function and leaves only
// this helper, so a failure is recorded but the caller carries on.
void setModified(const fs::path& file, std::int64_t seconds, long nanoseconds) {
  const timespec times[2] = {{static_cast<time_t>(seconds), nanoseconds}, {static_cast<time_t>(seconds), nanoseconds}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
}

// The process's peak resident set since the last reset, in KiB (0 when unknown).
long peakResidentKiB() {
  // The wanted line reads like "VmHWM:   12345 kB". Cutting six characters drops the label, and
  // stol skips the blanks and stops before the unit. Where the file cannot be opened, getline
  // fails at once and the result is 0.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  }
  return 0;
}

// Writing 5 to clear_refs sets the peak back to the current resident size. The flush forces the
// write before the stream is tested; without it a refused write would surface only in the
// destructor and the function would report success.
bool resetPeakResident() { return static_cast<bool>(std::ofstream("/proc/self/clear_refs") << "5" << std::flush); }

// A GET whose body is checked as it arrives and never kept: size and the bytes at a few offsets.
struct Streamed {
  // One object serves one transfer, with the probes filled in before it starts. The size is also
  // the offset of the next chunk. probesMatch starts true and is only ever cleared, and a probe
  // beyond the end of the body is never compared, so a test has to check the size as well.
  long status = 0;
  std::uint64_t size = 0;
  std::vector<std::pair<std::uint64_t, char>> probes;  // offset, expected byte
  bool probesMatch = true;
};

// The write callback of curl, called once for each chunk. Probe offsets are absolute: with 16384
// bytes already counted, a probe at 20000 looks at data[3616] of the current chunk. The size may
// grow only after the loop, or each chunk would be matched against the wrong offsets. Returning
// anything but n makes curl abort the transfer.
std::size_t countBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* s = static_cast<Streamed*>(user);
  const auto n = size * count;
  for (const auto& [offset, expected] : s->probes) {
    if (offset >= s->size && offset < s->size + n && data[offset - s->size] != expected) s->probesMatch = false;
  }
  s->size += n;
  return n;
}

// With a null acceptEncoding no coding is offered and the body is counted as it was sent. With a
// coding, size and probes refer to the decoded bytes, so the same expectations fit both kinds of
// transfer. CURLOPT_NOSIGNAL keeps the timeout from using signals in a process that also runs the
// server.
void streamGet(const std::string& url, const char* acceptEncoding, Streamed& out) {
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &countBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &out);
  if (acceptEncoding) curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, acceptEncoding);  // decoded by curl
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &out.status);
  curl_easy_cleanup(curl);
}

// Returns the decoded body beside the headers as they were sent, so a test can see the coding
// named in Content-Encoding and still compare plain text. The headers collect in the caller's
// vector and are then copied into the result for header() to search. Nothing here empties that
// vector, so pass a fresh one for each request.
HttpResult decodedGet(const std::string& url, const char* acceptEncoding, std::vector<std::pair<std::string, std::string>>& headers) {
  HttpResult result;
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &curlBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &result.body);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &curlHeader);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &headers);
  // This option both sends Accept-Encoding and turns on decoding. The same header added by hand
  // would leave the body compressed.
  curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, acceptEncoding);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &result.status);
  curl_easy_cleanup(curl);
  result.headers = headers;
  return result;
}

// Each test gets its own directory, named by a fresh GUID so that parallel runs do not collide,
// and its own server. The handlers capture the fixture and look at its paths and content when a
// request arrives, so a test may create a file after SetUp has finished.
class FileSender : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("hly-files-" + Core::Guid::newGuid().toString());
    fs::create_directories(dir_);
    content_ = pattern(1000);
    file_ = dir_ / "blob.bin";
    std::ofstream(file_, std::ios::binary) << content_;
    setModified(file_, kModified, 700'000'000);

    // Only the application's logger is given this sink; the test of the missing file counts the
    // lines in it.
    sink_ = std::make_shared<Core::TestLogSink>();
    app_ = std::make_shared<WebApplication>(
        WebApplicationSettings{}, Core::LoggerConfiguration().writeTo(sink_).createLogger(), nullptr);
    auto blobs = app_->MapGroup("/api/content/blobs");
    blobs.Conventions().AllowAnonymous();
    blobs.MapGet("/file", [this](RequestContext& c) {
      StaticFileSender::Send(c.Request, file_, "application/octet-stream", c.Response, kImmutable);
    });
    // Differs from /file in the media type alone, so a difference in compression between the two
    // can only come from the type.
    blobs.MapGet("/stored", [this](RequestContext& c) {
      StaticFileSender::Send(c.Request, file_, "application/vnd.halyard.stored", c.Response, kImmutable);
    });
    // The large-file test writes large.bin itself; for the other tests this path does not exist.
    blobs.MapGet("/large", [this](RequestContext& c) {
      StaticFileSender::Send(c.Request, dir_ / "large.bin", "application/octet-stream", c.Response, kImmutable);
    });
    // No test creates removed.bin, so the handler names a file that is gone by the time it is
    // sent.
    blobs.MapGet("/gone", [this](RequestContext& c) {
      StaticFileSender::Send(c.Request, dir_ / "removed.bin", "application/octet-stream", c.Response, kImmutable);
    });
    // The same bytes as the file but without a modification time, which is what separates the
    // expectations for /memory from those for /file.
    blobs.MapGet("/memory", [this](RequestContext& c) {
      StaticFileSender::SendBytes(c.Request, content_, "application/octet-stream", c.Response, kImmutable);
    });
    // Mapped on the application rather than on the group, hence the full path and an
    // AllowAnonymous of its own.
    app_->Map({"HEAD"}, "/api/content/blobs/file", [this](RequestContext& c) {
      StaticFileSender::Send(c.Request, file_, "application/octet-stream", c.Response, kImmutable);
    }).AllowAnonymous();

    HttpServerOptions o;
    o.listenAddress = "127.0.0.1";
    server_ = std::make_unique<HttpServer>(o, app_, Core::Logger());
    server_->start();
    base_ = "http://127.0.0.1:" + std::to_string(server_->port()) + "/api/content/blobs";
  }

  // The server stops first, so that no handler still uses the directory while it is removed. The
  // error_code overload keeps a failed cleanup from throwing.
  void TearDown() override {
    server_->stop();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  fs::path dir_;
  fs::path file_;
  std::string content_;
  std::shared_ptr<Core::TestLogSink> sink_;
  std::shared_ptr<WebApplication> app_;
  // Declared after the application and the content, so it is destroyed before them.
  std::unique_ptr<HttpServer> server_;
  std::string base_;
};

// Rows for 304, 412 and 416 leave first and length at 0, as there is no slice to compare.
struct Case {
  std::vector<std::string> headers;
  long status;
  std::string contentRange;  // expected header; the body is then that slice (or the whole for 200)
  std::size_t first = 0;
  std::size_t length = 0;
};

TEST_F(FileSender, RangesAndPreconditionsOnAFile) {
  // A suffix counts from the end, so -5 starts at 1000 - 5 = 995, and one longer than the file
  // means all of it. An end past the last byte is cut to 999. A well-formed range that selects
  // nothing gives 416, while a malformed one is ignored and gives 200. The sender issues no ETag,
  // so "v1" can never match, and the mere presence of If-None-Match sets the date condition aside.
  const std::vector<Case> cases{
      {{}, 200, "", 0, 1000},
      {{"Range: bytes=0-9"}, 206, "bytes 0-9/1000", 0, 10},
      {{"Range: bytes=990-"}, 206, "bytes 990-999/1000", 990, 10},
      {{"Range: bytes=-5"}, 206, "bytes 995-999/1000", 995, 5},
      {{"Range: bytes=-5000"}, 206, "bytes 0-999/1000", 0, 1000},
      {{"Range: bytes=995-5000"}, 206, "bytes 995-999/1000", 995, 5},
      {{"Range: Bytes= 7-7 "}, 206, "bytes 7-7/1000", 7, 1},
      {{"Range: bytes=0-1,5-6"}, 200, "", 0, 1000},  // several ranges: the whole file
      {{"Range: bytes=5-1"}, 200, "", 0, 1000},      // no valid range set: ignored
      {{"Range: items=0-1"}, 200, "", 0, 1000},
      {{"Range: bytes=1000-"}, 416, "bytes */1000"},
      {{"Range: bytes=-0"}, 416, "bytes */1000"},
      // If-Range: only the exact date of the file keeps the range.
      {{"Range: bytes=0-9", "If-Range: " + kModifiedText}, 206, "bytes 0-9/1000", 0, 10},
      {{"Range: bytes=0-9", "If-Range: Fri, 02 Jan 2026 03:04:04 GMT"}, 200, "", 0, 1000},
      {{"Range: bytes=0-9", "If-Range: \"v1\""}, 200, "", 0, 1000},
      // Date preconditions against the file's whole-second time.
      {{"If-Modified-Since: " + kModifiedText}, 304, ""},
      {{"If-Modified-Since: Friday, 02-Jan-26 03:04:05 GMT"}, 304, ""},
      {{"If-Modified-Since: Fri Jan  2 03:04:05 2026"}, 304, ""},
      {{"If-Modified-Since: Fri, 02 Jan 2026 03:04:04 GMT"}, 200, "", 0, 1000},
      {{"If-Modified-Since: yesterday"}, 200, "", 0, 1000},
      {{"If-None-Match: \"v1\"", "If-Modified-Since: " + kModifiedText}, 200, "", 0, 1000},
      {{"If-None-Match: *"}, 304, ""},
      {{"If-Unmodified-Since: Fri, 02 Jan 2026 03:04:04 GMT"}, 412, ""},
      {{"If-Unmodified-Since: " + kModifiedText, "Range: bytes=1-2"}, 206, "bytes 1-2/1000", 1, 2},
      {{"If-Match: \"v1\""}, 412, ""},
      {{"If-Match: *"}, 200, "", 0, 1000},
      // A range answer is never compressed, even for a compressible type and a willing client.
      {{"Range: bytes=0-9", "Accept-Encoding: gzip, br"}, 206, "bytes 0-9/1000", 0, 10},
  };
  for (const auto& c : cases) {
    // The first and last header tell the rows apart; with a single header it appears twice. The
    // empty case is split off because front() and back() need an element.
    const auto label = c.headers.empty() ? std::string("(none)") : c.headers.front() + " | " + c.headers.back();
    const auto r = httpGet(base_ + "/file", c.headers);
    ASSERT_EQ(r.error, "") << label;
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << label;
    EXPECT_EQ(r.header("Last-Modified"), kModifiedText) << label;
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << label;
    EXPECT_EQ(r.header("Cache-Control"), kImmutable) << label;
    EXPECT_EQ(r.header("ETag"), "") << label;
    EXPECT_EQ(r.header("Content-Encoding"), "") << label;
    if (c.status == 200 || c.status == 206) {
      EXPECT_EQ(r.header("Content-Type"), "application/octet-stream") << label;
      EXPECT_EQ(r.header("Content-Length"), std::to_string(c.length)) << label;
      EXPECT_EQ(r.body, content_.substr(c.first, c.length)) << label;
    } else {
      EXPECT_EQ(r.body, "") << label;
    }
  }
  // The length is that of the whole file although no body follows.
  const auto head = httpRequest("HEAD", base_ + "/file", {"Range: bytes=0-9"});
  EXPECT_EQ(head.status, 200);  // ranges are for GET alone
  EXPECT_EQ(head.header("Content-Length"), "1000");
  EXPECT_EQ(head.body, "");
}

TEST_F(FileSender, CompressionInTransitByType) {
  for (const char* coding : {"gzip", "br"}) {
    // Fresh for each coding, so headers of the gzip answer cannot be mistaken for those of the br
    // answer.
    std::vector<std::pair<std::string, std::string>> headers;
    const auto r = decodedGet(base_ + "/file", coding, headers);
    EXPECT_EQ(r.status, 200) << coding;
    EXPECT_EQ(r.header("Content-Encoding"), coding);
    EXPECT_EQ(r.header("Vary"), "Accept-Encoding");
    EXPECT_EQ(r.header("Content-Range"), "");
    EXPECT_EQ(r.body, content_) << coding;  // as decoded by the client
  }
  // A stored blob goes as it is.
  const auto stored = httpGet(base_ + "/stored", {"Accept-Encoding: gzip, br"});
  // httpGet sends the offer as a plain header, so the body is compared just as it came over the
  // wire.
  EXPECT_EQ(stored.status, 200);
  EXPECT_EQ(stored.header("Content-Type"), "application/vnd.halyard.stored");
  EXPECT_EQ(stored.header("Content-Encoding"), "");
  EXPECT_EQ(stored.body, content_);
}

TEST_F(FileSender, StreamedAnswersKeepTheConnectionUsable) {
  // One connection: a compressed (chunked) stream, a plain stream, a range and bytes from memory.
  CURL* curl = curl_easy_init();
  // The handle keeps its connection between transfers and can reuse it only when the previous
  // answer was framed correctly and read to its end. A wrong length or an unfinished chunked
  // stream would therefore break a later step or force a new connection.
  std::string body;
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 20L);
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &curlBody);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // A null coding or range resets that option in curl, so no step inherits one from the step
  // before.
  struct Step {
    std::string path;
    const char* coding;
    const char* range;
    std::string expected;
  };
  for (const auto& step : std::vector<Step>{{"/file", "gzip", nullptr, content_},
                                            {"/file", "br", nullptr, content_},
                                            {"/file", nullptr, nullptr, content_},
                                            {"/file", nullptr, "990-", content_.substr(990)},
                                            {"/memory", "gzip", nullptr, content_}}) {
    body.clear();
    // The temporary string may die at the end of this statement, because curl copies string
    // options.
    curl_easy_setopt(curl, CURLOPT_URL, (base_ + step.path).c_str());
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, step.coding);
    curl_easy_setopt(curl, CURLOPT_RANGE, step.range);
    ASSERT_EQ(curl_easy_perform(curl), CURLE_OK) << step.path;
    EXPECT_EQ(body, step.expected) << step.path;
  }
  // Starts at -1 so that a failed query cannot pass for zero new connections.
  long connects = -1;
  curl_easy_getinfo(curl, CURLINFO_NUM_CONNECTS, &connects);
  EXPECT_EQ(connects, 0);  // the last request still went over the first connection
  curl_easy_cleanup(curl);
}

TEST_F(FileSender, BytesInMemoryHaveRangesButNoDate) {
  // Without a date, If-Range cannot match and the range is dropped, and both date preconditions
  // are ignored. The 1970 row would turn into 412 if a missing date were treated as some later
  // time.
  const std::vector<Case> cases{
      {{}, 200, "", 0, 1000},
      {{"Range: bytes=0-9"}, 206, "bytes 0-9/1000", 0, 10},
      {{"Range: bytes=-3"}, 206, "bytes 997-999/1000", 997, 3},
      {{"Range: bytes=2000-"}, 416, "bytes */1000"},
      {{"Range: bytes=0-9", "If-Range: " + kModifiedText}, 200, "", 0, 1000},  // no date to match
      {{"If-Modified-Since: " + kModifiedText}, 200, "", 0, 1000},
      {{"If-Unmodified-Since: Thu, 01 Jan 1970 00:00:00 GMT"}, 200, "", 0, 1000},
  };
  for (const auto& c : cases) {
    const auto label = c.headers.empty() ? std::string("(none)") : c.headers.front();
    const auto r = httpGet(base_ + "/memory", c.headers);
    EXPECT_EQ(r.status, c.status) << label;
    EXPECT_EQ(r.header("Content-Range"), c.contentRange) << label;
    EXPECT_EQ(r.header("Last-Modified"), "") << label;
    EXPECT_EQ(r.header("Accept-Ranges"), "bytes") << label;
    EXPECT_EQ(r.header("Cache-Control"), kImmutable) << label;
    if (c.status != 416) {
      EXPECT_EQ(r.body, content_.substr(c.first, c.length)) << label;
    }
  }
  std::vector<std::pair<std::string, std::string>> headers;
  const auto zipped = decodedGet(base_ + "/memory", "gzip", headers);
  EXPECT_EQ(zipped.header("Content-Encoding"), "gzip");
  EXPECT_EQ(zipped.body, content_);
}

// The status and the empty body show that the failure comes before any success header has gone
// out. The exception must be logged exactly once.
TEST_F(FileSender, AFileRemovedBeforeSendingEndsWith500) {
  const auto r = httpGet(base_ + "/gone");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "");
  const auto messages = sink_->messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](const std::string& m) { return m.find("An unhandled exception") != std::string::npos; }),
            1);
}

TEST_F(FileSender, ALargeFileIsStreamedNotReadWhole) {
  // 256 MiB, sparse but for a few marked bytes.
  constexpr std::uint64_t kSize = 256ull << 20;
  const auto large = dir_ / "large.bin";
  {
    std::ofstream out(large, std::ios::binary);
    // Seeking past the end and writing one byte leaves a hole that reads as zeros. The last write,
    // at kSize - 1, makes the file exactly 268,435,456 bytes long. The enclosing block closes the
    // stream before the size is checked.
    for (const std::uint64_t at : {std::uint64_t{0}, kSize / 2, kSize - 1}) {
      out.seekp(static_cast<std::streamoff>(at));
      out.put('X');
    }
  }
  ASSERT_EQ(fs::file_size(large), kSize);
  // The zero at offset 1 shows that holes arrive as real bytes, and the last probe that the final
  // byte was not lost.
  const std::vector<std::pair<std::uint64_t, char>> probes{{0, 'X'}, {1, '\0'}, {kSize / 2, 'X'}, {kSize - 1, 'X'}};

  // The reset comes before the first reading, and both transfers lie between the two readings.
  // Server and client share this process, so a file read whole on either side would raise the
  // peak.
  const bool measured = resetPeakResident();
  const long before = peakResidentKiB();
  Streamed plain;
  plain.probes = probes;
  streamGet(base_ + "/large", nullptr, plain);
  Streamed zipped;
  zipped.probes = probes;
  streamGet(base_ + "/large", "gzip", zipped);
  const long grown = peakResidentKiB() - before;

  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.size, kSize);
  EXPECT_TRUE(plain.probesMatch);
  EXPECT_EQ(zipped.status, 200);
  EXPECT_EQ(zipped.size, kSize);
  EXPECT_TRUE(zipped.probesMatch);
  // Without a reset, an older and higher peak could hide the growth, so the bound is skipped. It
  // is 32 MiB, an eighth of the file.
  if (measured) {
    EXPECT_LT(grown, 32 * 1024) << "peak resident set grew by " << grown << " KiB";
  }

  const auto tail = httpGet(base_ + "/large", {"Range: bytes=-2"});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.header("Content-Range"), "bytes 268435454-268435455/268435456");
  // The length is explicit because the text begins with a zero byte and would otherwise be taken
  // as empty.
  EXPECT_EQ(tail.body, std::string("\0X", 2));
}

}  // namespace
