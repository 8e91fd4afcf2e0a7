/*
 * Maps request paths to files below a fixed root and answers GET and HEAD requests from a file or
 * from bytes in memory. A path is first resolved to a canonical file with a known type; sending
 * then weighs the conditional and range headers, writes status and headers, and attaches a body
 * only if one is due. Both kinds of source share that decision code and differ in whether they
 * have a modification time. The HTTP date functions at the end serve the same headers in both
 * directions.
 */
#include "server/web/static_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>
#include <memory>
#include <utility>

#include "native/errors.hpp"
#include "server/web/http_message.hpp"

namespace Halyard::Web {

namespace fs = std::filesystem;

namespace {

// The usual types of a web panel's files (pages, scripts, styles, images, fonts, audio, video).
constexpr std::array<std::pair<std::string_view, std::string_view>, 53> kContentTypes{{
    {".aac", "audio/aac"},
    {".apng", "image/apng"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".eot", "application/vnd.ms-fontobject"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript"},
    {".json", "application/json"},
    {".m4a", "audio/mp4"},
    {".m4v", "video/mp4"},
    {".map", "text/plain"},
    {".md", "text/markdown"},
    {".mid", "audio/midi"},
    {".midi", "audio/midi"},
    {".mjs", "text/javascript"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".mpeg", "video/mpeg"},
    {".mpg", "video/mpeg"},
    {".oga", "audio/ogg"},
    {".ogg", "audio/ogg"},
    {".ogv", "video/ogg"},
    {".opus", "audio/ogg"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".rtf", "application/rtf"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".tsv", "text/tab-separated-values"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".weba", "audio/webm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xhtml", "application/xhtml+xml"},
    {".xml", "text/xml"},
    {".zip", "application/zip"},
}};

// Compares whole path components, so a sibling such as /srv/web2 does not count as inside
// /srv/web, as a plain text prefix test would have it. The root itself is not inside: at least one
// component must follow it. Both paths must be canonical already, since ".." is not interpreted
// here.
bool insideRoot(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
    if (f == file.end() || *f != *r) return false;
  }
  return f != file.end();
}

// Both ends are inclusive, so the length is last - first + 1 and an empty range cannot be
// expressed.
struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

// None means that the header is ignored, while Unsatisfiable ends in a 416.
enum class RangeParse { None, Satisfiable, Unsatisfiable };

// The whole text must be digits: an empty text, a sign, trailing characters or a value past 64
// bits all give false.
bool parseNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

// One byte range of a Range header. Text that is no valid byte-range set, and a set of several
// ranges, give None: the whole representation is sent.
RangeParse parseRange(std::string_view header, std::uint64_t size, ByteRange& range) {
  header = trimBlanks(header);
  if (!startsWithIgnoreCase(header, "bytes=")) return RangeParse::None;
  header.remove_prefix(6);
  std::string_view spec;
  int count = 0;
  while (!header.empty()) {
    const auto comma = header.find(',');
    const auto item = trimBlanks(header.substr(0, comma));
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    // Empty list items are skipped, so "bytes=,0-4," still counts as one range.
    if (item.empty()) continue;
    spec = item;
    ++count;
  }
  if (count != 1) return RangeParse::None;
  const auto dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeParse::None;
  const auto a = spec.substr(0, dash);
  const auto b = spec.substr(dash + 1);
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (a.empty()) {  // the final b bytes
    if (!parseNumber(b, last)) return RangeParse::None;
    if (last == 0 || size == 0) return RangeParse::Unsatisfiable;
    // With 1000 bytes, "-200" gives 800 to 999. A suffix longer than the content, such as "-5000",
    // gives all of it, 0 to 999, and the test keeps the subtraction from wrapping round.
    range = {last >= size ? 0 : size - last, size - 1};
    return RangeParse::Satisfiable;
  }
  if (!parseNumber(a, first)) return RangeParse::None;
  if (b.empty()) {
    // An open end is set to the largest value and cut to the content below: "500-" of 1000 bytes
    // becomes 500 to 999.
    last = std::numeric_limits<std::uint64_t>::max();
  } else if (!parseNumber(b, last) || last < first) {
    // A reversed range such as "9-3" is malformed rather than unsatisfiable, so the whole content
    // is sent.
    return RangeParse::None;
  }
  // Zero-length content always ends here, because no first position lies below 0. It also means
  // that size - 1 below cannot wrap.
  if (first >= size) return RangeParse::Unsatisfiable;
  range = {first, std::min(last, size - 1)};
  return RangeParse::Satisfiable;
}

// Tells a tag, strong or weak, from a date in If-Range.
bool isEntityTag(std::string_view value) { return value.starts_with('"') || value.starts_with("W/"); }

enum class Outcome { Whole, Partial, NotModified, PreconditionFailed, Unsatisfiable };

// The conditional and range headers of a GET or HEAD against a representation of `size` bytes
// last changed at `modified` (none for bytes in memory). There are no entity tags: If-Match holds
// only for "*", and If-None-Match fails only for "*".
Outcome evaluate(const HttpRequest& request, std::uint64_t size, std::optional<std::int64_t> modified,
                 ByteRange& range) {
  // The order matters: preconditions first, then the cache checks, and the range last, so a 412 or
  // 304 wins over a partial answer. In each pair the tag header, when present, switches off the
  // date header, even if its own test decides nothing.
  const auto& h = request.headers;
  if (const auto match = h.get("If-Match")) {
    if (trimBlanks(*match) != "*") return Outcome::PreconditionFailed;
  } else if (const auto since = h.get("If-Unmodified-Since"); since && modified) {
    const auto when = parseHttpDate(trimBlanks(*since));
    // A date that cannot be parsed leaves the header without effect.
    if (when && *modified > *when) return Outcome::PreconditionFailed;
  }
  if (const auto noneMatch = h.get("If-None-Match")) {
    if (trimBlanks(*noneMatch) == "*") return Outcome::NotModified;
  } else if (const auto since = h.get("If-Modified-Since"); since && modified) {
    const auto when = parseHttpDate(trimBlanks(*since));
    // Equal times count as unchanged: a client that sends back the Last-Modified value it was
    // given gets a 304.
    if (when && *modified <= *when) return Outcome::NotModified;
  }
  const auto header = h.get("Range");
  if (!header || request.method != "GET") return Outcome::Whole;
  if (const auto ifRange = h.get("If-Range")) {
    const auto value = trimBlanks(*ifRange);
    // No tags are issued, so a tag can never match, and bytes in memory have no date to compare.
    // The client then gets the whole content instead of a piece that may not fit what it holds.
    if (isEntityTag(value) || !modified) return Outcome::Whole;
    const auto when = parseHttpDate(value);
    // The date must match exactly, unlike the ordered comparisons above: a later date does not
    // prove that the client's part came from this content.
    if (!when || *when != *modified) return Outcome::Whole;
  }
  switch (parseRange(*header, size, range)) {
    case RangeParse::Satisfiable:
      return Outcome::Partial;
    case RangeParse::Unsatisfiable:
      return Outcome::Unsatisfiable;
    case RangeParse::None:
      break;
  }
  return Outcome::Whole;
}

// Status and headers for an outcome; true when a body (the range `range`) follows.
bool answer(Outcome outcome, std::uint64_t size, const ByteRange& range, std::optional<std::int64_t> modified,
            std::string_view contentType, std::string_view cacheControl, HttpResponse& response) {
  auto& h = response.headers;
  // These headers are set before the outcome is looked at, so 304, 412 and 416 answers carry them
  // as well.
  if (!cacheControl.empty()) h.set("Cache-Control", std::string(cacheControl));
  if (modified) h.set("Last-Modified", formatHttpDate(*modified));
  h.set("Accept-Ranges", "bytes");
  switch (outcome) {
    case Outcome::NotModified:
      response.status = 304;
      return false;
    case Outcome::PreconditionFailed:
      response.status = 412;
      return false;
    case Outcome::Unsatisfiable:
      response.status = 416;
      // Tells the client the real size, so that it can ask again with a range that fits.
      h.set("Content-Range", "bytes */" + std::to_string(size));
      return false;
    case Outcome::Partial:
      response.status = 206;
      h.set("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) + "/" +
                                 std::to_string(size));
      break;
    case Outcome::Whole:
      response.status = 200;
      break;
  }
  h.set("Content-Type", std::string(contentType));
  return true;
}

}  // namespace

// Made canonical once, so that it can be compared component by component with resolved files. A
// root that does not exist raises filesystem_error here.
StaticFileSender::StaticFileSender(const fs::path& root) : root_(fs::canonical(root)) {}

std::optional<fs::path> StaticFileSender::Resolve(std::string_view encodedPath) const {
  // Decoding comes before the split into segments, so an encoded slash or dot is judged like a
  // plain one.
  const auto decoded = percentDecode(encodedPath);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  fs::path candidate = root_;
  std::string_view rest(*decoded);
  rest.remove_prefix(1);
  bool any = false;
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    // An empty segment rules out "/", doubled slashes and a trailing slash. A leading dot rules
    // out ".." as well as hidden names. A zero byte would end the path early in the system calls.
    if (segment.empty() || segment.front() == '.' || segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    candidate /= std::string(segment);
    any = true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  // Tested before the disk is touched, so a name with an unlisted extension gives none whether or
  // not the file exists.
  if (!any || !ContentTypeFor(candidate)) return std::nullopt;
  std::error_code ec;
  const auto resolved = fs::canonical(candidate, ec);
  // The canonical path has its links followed, so a link that leads out of the root is refused
  // here although its segments passed. Directories are refused too.
  if (ec || !insideRoot(resolved, root_) || !fs::is_regular_file(resolved, ec)) return std::nullopt;
  // A link may lead to a dot name inside the root; the link's own target name counts too.
  for (auto it = std::next(resolved.begin(), std::distance(root_.begin(), root_.end())); it != resolved.end(); ++it) {
    if (!it->empty() && it->string().front() == '.') return std::nullopt;
  }
  return resolved;
}

// The extension is lowered by hand for ASCII only, independent of locale: "A.JPG" finds ".jpg".
// The returned view points into the constant table and stays valid.
std::optional<std::string_view> StaticFileSender::ContentTypeFor(const fs::path& file) {
  std::string ext = file.extension().string();
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [e, type] : kContentTypes) {
    if (e == ext) return type;
  }
  return std::nullopt;
}

void StaticFileSender::Send(const HttpRequest& request, const fs::path& file, std::string_view contentType,
                            HttpResponse& response, std::string_view cacheControl) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw IOException("Could not open " + file.string() + ": " + std::strerror(errno));
  // This method never closes `fd` itself: from here on the descriptor is left to the body object,
  // also when a throw or the early return below follows. Offset and length are filled in once the
  // outcome is known.
  auto body = std::make_shared<FileBody>(fd, 0, 0);
  struct stat st {};
  // Asks the open descriptor, not the path, so size, time and type belong to the very file being
  // sent even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0) throw IOException("Could not read the attributes of " + file.string());
  if (!S_ISREG(st.st_mode)) throw IOException(file.string() + " is not a file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t modified = st.st_mtime;  // whole seconds, as the header carries them
  // For an empty file this is only a placeholder; the length below is then set to 0 separately.
  ByteRange range{0, size == 0 ? 0 : size - 1};
  const auto outcome = evaluate(request, size, modified, range);
  if (!answer(outcome, size, range, modified, contentType, cacheControl, response)) return;
  body->Offset = range.first;
  // A range of 0 to 99 gives 100 bytes.
  body->Length = size == 0 ? 0 : range.last - range.first + 1;
  response.body.clear();
  response.file = std::move(body);
}

void StaticFileSender::SendBytes(const HttpRequest& request, std::string_view bytes, std::string_view contentType,
                                 HttpResponse& response, std::string_view cacheControl) {
  const auto size = static_cast<std::uint64_t>(bytes.size());
  ByteRange range{0, size == 0 ? 0 : size - 1};
  // Without a modification time the date conditions are skipped, and any If-Range leads to the
  // whole content.
  const auto outcome = evaluate(request, size, std::nullopt, range);
  if (!answer(outcome, size, range, std::nullopt, contentType, cacheControl, response)) return;
  response.file.reset();
  // The bytes are copied, so the caller's buffer need not outlive the call.
  response.body.assign(size == 0 ? std::string_view() : bytes.substr(range.first, range.last - range.first + 1));
}

std::string formatHttpDate(std::int64_t unixSeconds) {
  const std::time_t t = unixSeconds;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  // Fixed English names, because the header format must not follow the process's locale.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

namespace {

constexpr std::string_view kMonthNames[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Reads exactly `n` characters as a number, so " 6" with n = 2 gives 6. The n < 2 test keeps a
// lone space from passing as a number. from_chars accepts a minus sign, hence the final test for
// negative values.
bool digits(std::string_view text, std::size_t at, std::size_t n, int& out) {
  if (at + n > text.size()) return false;
  const char* first = text.data() + at;
  if (*first == ' ') {  // asctime pads the day with a space
    ++first;
    if (n < 2) return false;
  }
  const auto [end, ec] = std::from_chars(first, text.data() + at + n, out);
  return ec == std::errc() && end == text.data() + at + n && out >= 0;
}

// Returns a zero-based month, as std::tm wants it, or -1; matching is case-sensitive.
// parseHttpDate looks at the -1 only after its branches.
int monthOf(std::string_view text, std::size_t at) {
  if (at + 3 > text.size()) return -1;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(at, 3) == kMonthNames[i]) return i;
  }
  return -1;
}

// The length is tested first, so the fixed positions below are in bounds. Second 60 is let through
// for leap seconds.
bool parseClock(std::string_view text, std::size_t at, std::tm& tm) {
  return at + 8 <= text.size() && text[at + 2] == ':' && text[at + 5] == ':' && digits(text, at, 2, tm.tm_hour) &&
         digits(text, at + 3, 2, tm.tm_min) && digits(text, at + 6, 2, tm.tm_sec) && tm.tm_hour < 24 &&
         tm.tm_min < 60 && tm.tm_sec <= 60;
}

}  // namespace

// Picks one of three layouts by length and separators, then reads fields at fixed positions, so
// the length tests must come before any indexing. The weekday is skipped over, not checked against
// the date.
std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  std::tm tm{};
  int year = 0;
  if (text.size() == 29 && text[3] == ',' && text.substr(25) == " GMT") {
    // "Sun, 06 Nov 1994 08:49:37 GMT"
    tm.tm_mon = monthOf(text, 8);
    if (text[4] != ' ' || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' || !digits(text, 5, 2, tm.tm_mday) ||
        !digits(text, 12, 4, year) || !parseClock(text, 17, tm)) {
      return std::nullopt;
    }
  } else if (const auto comma = text.find(", "); comma != std::string_view::npos && comma > 3 &&
                                                   text.size() == comma + 24 && text.substr(comma + 20) == " GMT") {
    // "Sunday, 06-Nov-94 08:49:37 GMT": a two-digit year more than 50 years ahead is in the past century
    const auto d = comma + 2;
    tm.tm_mon = monthOf(text, d + 3);
    if (text[d + 2] != '-' || text[d + 6] != '-' || text[d + 9] != ' ' || !digits(text, d, 2, tm.tm_mday) ||
        !digits(text, d + 7, 2, year) || !parseClock(text, d + 10, tm)) {
      return std::nullopt;
    }
    std::time_t now = std::time(nullptr);
    std::tm nowTm{};
    ::gmtime_r(&now, &nowTm);
    const int current = nowTm.tm_year + 1900;
    // Starts from the current century: in 2025, "94" first becomes 2094, which is past 2075 and so
    // turns into 1994, while "30" stays 2030.
    year += current / 100 * 100;
    if (year > current + 50) year -= 100;
  } else if (text.size() == 24 && text[3] == ' ' && text[7] == ' ' && text[10] == ' ' && text[19] == ' ') {
    // "Sun Nov  6 08:49:37 1994"
    tm.tm_mon = monthOf(text, 4);
    if (!digits(text, 8, 2, tm.tm_mday) || !parseClock(text, 11, tm) || !digits(text, 20, 4, year)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  // Catches the -1 of an unknown month name for all three layouts.
  if (tm.tm_mon < 0 || tm.tm_mday < 1 || tm.tm_mday > 31) return std::nullopt;
  tm.tm_year = year - 1900;
  // timegm reads the fields as UTC; mktime would shift the result by the local time zone.
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace Halyard::Web
