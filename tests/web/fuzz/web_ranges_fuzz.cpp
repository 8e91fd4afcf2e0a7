// Conditional and range headers of a file answer, HTTP dates, and the server password header.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "server/web/endpoints/player_access_service.hpp"
#include "server/web/static_files.hpp"

using namespace Halyard::Web;
namespace fs = std::filesystem;

// Sends each input through the date parser, the file sender's range and condition headers and the
// password check. It traps when a partial answer claims more bytes than the file has.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  static const fs::path file = [] {
    const auto path = fs::temp_directory_path() / "hly-fuzz-ranges.bin";
    std::ofstream(path, std::ios::binary) << std::string(1000, 'r');
    return path;
  }();
  (void)parseHttpDate(text);
  for (const char* name : {"Range", "If-Range", "If-Modified-Since", "If-Unmodified-Since"}) {
    HttpRequest request;
    request.method = "GET";
    request.headers.add(name, text);
    // If-Range only has meaning beside a Range header, so a fixed one asking for two bytes goes
    // along.
    if (std::string_view(name) == "If-Range") request.headers.add("Range", "bytes=1-2");
    HttpResponse response;
    StaticFileSender::Send(request, file, "application/octet-stream", response);
    // The file holds 1000 bytes, so no slice of it can be longer.
    if (response.status == 206 && response.file && response.file->Length > 1000) __builtin_trap();
  }
  (void)PlayerAccessService::CheckPassword("pässword", text);
  return 0;
}
