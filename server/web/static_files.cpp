#include "server/web/static_files.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <charconv>
#include <ctime>
#include <fstream>
#include <utility>

namespace Halyard::Web {

namespace fs = std::filesystem;

namespace {

constexpr std::array<std::pair<std::string_view, std::string_view>, 30> kContentTypes{{
    {".avif", "image/avif"},
    {".css", "text/css"},
    {".csv", "text/csv"},
    {".gif", "image/gif"},
    {".htm", "text/html"},
    {".html", "text/html"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript"},
    {".json", "application/json"},
    {".map", "text/plain"},
    {".md", "text/markdown"},
    {".mjs", "text/javascript"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml"},
    {".zip", "application/zip"},
}};

bool insideRoot(const fs::path& file, const fs::path& root) {
  auto f = file.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++f) {
    if (r->empty() && std::next(r) == root.end()) break;  // trailing separator of the root
    if (f == file.end() || *f != *r) return false;
  }
  return f != file.end();
}

struct ByteRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
};

enum class RangeParse { None, Satisfiable, Unsatisfiable };

bool parseNumber(std::string_view text, std::uint64_t& value) {
  if (text.empty()) return false;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  return ec == std::errc() && end == text.data() + text.size();
}

RangeParse parseRange(std::string_view header, std::uint64_t size, ByteRange& range) {
  if (!header.starts_with("bytes=")) return RangeParse::None;
  header.remove_prefix(6);
  if (header.find(',') != std::string_view::npos) return RangeParse::None;  // one range only
  const auto dash = header.find('-');
  if (dash == std::string_view::npos) return RangeParse::None;
  const auto a = header.substr(0, dash);
  const auto b = header.substr(dash + 1);
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  if (a.empty()) {
    if (!parseNumber(b, last)) return RangeParse::None;
    if (last == 0 || size == 0) return RangeParse::Unsatisfiable;
    range = {last >= size ? 0 : size - last, size - 1};
    return RangeParse::Satisfiable;
  }
  if (!parseNumber(a, first)) return RangeParse::None;
  if (b.empty()) {
    last = size == 0 ? 0 : size - 1;
  } else if (!parseNumber(b, last) || last < first) {
    return RangeParse::None;
  }
  if (first >= size) return RangeParse::Unsatisfiable;
  range = {first, std::min(last, size - 1)};
  return RangeParse::Satisfiable;
}

}  // namespace

StaticFileSender::StaticFileSender(const fs::path& root) : root_(fs::canonical(root)) {}

std::optional<fs::path> StaticFileSender::Resolve(std::string_view encodedPath) const {
  const auto decoded = percentDecode(encodedPath);
  if (!decoded || decoded->empty() || decoded->front() != '/') return std::nullopt;
  fs::path candidate = root_;
  std::string_view rest(*decoded);
  rest.remove_prefix(1);
  bool any = false;
  while (true) {
    const auto slash = rest.find('/');
    const auto segment = rest.substr(0, slash);
    if (segment.empty() || segment.front() == '.' || segment.find('\\') != std::string_view::npos ||
        segment.find('\0') != std::string_view::npos) {
      return std::nullopt;
    }
    candidate /= std::string(segment);
    any = true;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!any || !ContentTypeFor(candidate)) return std::nullopt;
  std::error_code ec;
  const auto resolved = fs::canonical(candidate, ec);
  if (ec || !insideRoot(resolved, root_) || !fs::is_regular_file(resolved, ec)) return std::nullopt;
  // A link may lead to a dot name inside the root; the link's own target name counts too.
  for (auto it = std::next(resolved.begin(), std::distance(root_.begin(), root_.end())); it != resolved.end(); ++it) {
    if (!it->empty() && it->string().front() == '.') return std::nullopt;
  }
  return resolved;
}

std::optional<std::string_view> StaticFileSender::ContentTypeFor(const fs::path& file) {
  std::string ext = file.extension().string();
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  for (const auto& [e, type] : kContentTypes) {
    if (e == ext) return type;
  }
  return std::nullopt;
}

void StaticFileSender::Send(const HttpRequest& request, const fs::path& file, std::string_view contentType,
                            HttpResponse& response) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    response.status = 404;
    return;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  const std::int64_t modified = st.st_mtime;
  response.headers.set("Last-Modified", formatHttpDate(modified));
  response.headers.set("Accept-Ranges", "bytes");
  if (const auto since = request.headers.get("If-Modified-Since")) {
    const auto when = parseHttpDate(*since);
    if (when && modified <= *when) {
      response.status = 304;
      return;
    }
  }
  response.headers.set("Content-Type", std::string(contentType));
  ByteRange range{0, size == 0 ? 0 : size - 1};
  bool partial = false;
  if (const auto header = request.headers.get("Range")) {
    switch (parseRange(*header, size, range)) {
      case RangeParse::None:
        range = {0, size == 0 ? 0 : size - 1};
        break;
      case RangeParse::Satisfiable:
        partial = true;
        break;
      case RangeParse::Unsatisfiable:
        response.status = 416;
        response.headers.set("Content-Range", "bytes */" + std::to_string(size));
        return;
    }
  }
  const std::uint64_t length = size == 0 ? 0 : range.last - range.first + 1;
  std::string body;
  if (request.method != "HEAD" && length > 0) {
    std::ifstream in(file, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(range.first));
    body.resize(length);
    in.read(body.data(), static_cast<std::streamsize>(length));
    body.resize(static_cast<std::size_t>(in.gcount()));
  }
  response.status = partial ? 206 : 200;
  if (partial) {
    response.headers.set("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                              "/" + std::to_string(size));
  }
  response.body = std::move(body);
}

std::string formatHttpDate(std::int64_t unixSeconds) {
  const std::time_t t = unixSeconds;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  char buffer[40];
  std::snprintf(buffer, sizeof buffer, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buffer;
}

std::optional<std::int64_t> parseHttpDate(std::string_view text) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // "Www, DD Mon YYYY HH:MM:SS GMT"
  if (text.size() != 29 || text.substr(25) != " GMT") return std::nullopt;
  auto num = [&](std::size_t at, std::size_t n, int& out) {
    const auto [end, ec] = std::from_chars(text.data() + at, text.data() + at + n, out);
    return ec == std::errc() && end == text.data() + at + n;
  };
  std::tm tm{};
  int month = -1;
  for (int i = 0; i < 12; ++i) {
    if (text.substr(8, 3) == kMonths[i]) month = i;
  }
  if (month < 0 || !num(5, 2, tm.tm_mday) || !num(12, 4, tm.tm_year) || !num(17, 2, tm.tm_hour) ||
      !num(20, 2, tm.tm_min) || !num(23, 2, tm.tm_sec)) {
    return std::nullopt;
  }
  tm.tm_mon = month;
  tm.tm_year -= 1900;
  return static_cast<std::int64_t>(::timegm(&tm));
}

}  // namespace Halyard::Web
