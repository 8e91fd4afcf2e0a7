/*
 * Builds the web host's options from the "Web" section and turns the listed CORS origins into the
 * policy browsers are matched against. Bind starts from the struct's defaults, overlays what the
 * configuration holds and throws InvalidOperationException on a switch or number it can't read. It
 * stores the origins as written; ConfigureCors normalizes them later, so a bad host name surfaces
 * there and not in Bind.
 */
#include "server/web/web_options.hpp"

#include <idn2.h>

#include <algorithm>
#include <map>
#include <memory>

#include "native/errors.hpp"

namespace Halyard::Web {

namespace {

std::string asciiLower(std::string text) {
  // Only A to Z change, whatever the locale; the bytes of a UTF-8 character are all above 0x7F and
  // pass through.
  for (auto& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return text;
}

// An origin as a browser sends it: lower-cased, and an international host name in its ASCII
// (IDNA) form, so that "http://Bücher.example" is "http://xn--bcher-kva.example". A host name
// that is no valid international name is refused with the library's reason. IDNA2008 is stricter
// than browsers (a symbol in a label passes there), so the refusal says how such a host is still
// configured: in the ASCII form a browser sends, which is taken as written.
std::string normalizedOrigin(const std::string& origin) {
  const auto scheme = origin.find("://");
  const std::size_t hostStart = scheme == std::string::npos ? 0 : scheme + 3;
  const std::size_t hostEnd = std::min(origin.find_first_of(":/?#", hostStart), origin.size());
  const std::string host = origin.substr(hostStart, hostEnd - hostStart);
  const bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Text without "://" has no host to convert and is only lower-cased, even when it holds
  // non-ASCII characters.
  if (scheme == std::string::npos || ascii) return asciiLower(origin);
  char* converted = nullptr;
  const int rc = idn2_to_ascii_8z(host.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  // Takes ownership before rc is looked at, so the library's buffer is freed on the throw as well
  // as on return.
  const std::unique_ptr<char, void (*)(void*)> owned(converted, idn2_free);
  if (rc != IDN2_OK) {
    throw InvalidOperationException("The CORS origin '" + origin + "' at 'Web:CorsOrigins' has a host name that is " +
                                    "no valid international domain name: " + idn2_strerror(rc) +
                                    ". If browsers send this host, write the origin in the ASCII form they send "
                                    "('xn--' labels): an origin in ASCII is accepted as written.");
  }
  return asciiLower(origin.substr(0, hostStart)) + asciiLower(converted) + asciiLower(origin.substr(hostEnd));
}

}  // namespace

std::string WebOptions::DefaultConnectionString(const std::filesystem::path& programDirectory) {
  return "Data Source=" + (programDirectory / "data" / "web.db").string() + ";Foreign Keys=True";
}

WebOptions WebOptions::Bind(const Core::Hosting::Configuration& configuration,
                            const std::filesystem::path& programDirectory) {
  WebOptions options;
  // Set first, so that the default stands unless the section has a ConnectionString key.
  options.ConnectionString = DefaultConnectionString(programDirectory);
  const auto section = configuration.getSection("Web");
  if (const auto enabled = section.get("Enabled"); enabled && !enabled->empty()) {
    const auto value = Core::Hosting::parseConfigBool(*enabled);
    if (!value) {
      throw InvalidOperationException("Failed to convert configuration value '" + *enabled + "' at 'Web:Enabled' to type 'System.Boolean'.");
    }
    options.Enabled = *value;
  }
  if (const auto address = section.get("ListenAddress")) options.ListenAddress = *address;
  if (const auto address = section.get("PublicAddress")) options.PublicAddress = *address;
  for (auto [key, target] : {std::pair<const char*, int*>{"MaxConnections", &options.MaxConnections},
                             {"MaxConnectionsPerAddress", &options.MaxConnectionsPerAddress},
                             {"KeepAliveTimeoutSeconds", &options.KeepAliveTimeoutSeconds}}) {
    const auto text = section.get(key);
    // An absent or empty number keeps the struct's default; "0", a negative number or other text
    // throws.
    if (!text || text->empty()) continue;
    const auto value = Core::Hosting::parseConfigInt32(*text);
    if (!value || *value < 1) {
      throw InvalidOperationException("Failed to convert configuration value '" + *text + "' at 'Web:" + key +
                                      "' to a positive whole number.");
    }
    *target = *value;
  }
  if (const auto connection = section.get("ConnectionString")) options.ConnectionString = *connection;
  // The list's children "Web:CorsOrigins:0", ":1", ... in key order; a plain value is no list.
  struct KeyOrder {
    // Digit-only keys come first, in numeric order without being parsed, so no length overflows:
    // "2" precedes "10" because it is shorter, and equal lengths compare as text. Other keys
    // follow, compared without regard to case.
    bool operator()(const std::string& a, const std::string& b) const {
      const bool na = !a.empty() && a.find_first_not_of("0123456789") == std::string::npos;
      const bool nb = !b.empty() && b.find_first_not_of("0123456789") == std::string::npos;
      if (na && nb) return a.size() != b.size() ? a.size() < b.size() : a < b;
      if (na != nb) return na;
      return Core::Hosting::CaseInsensitiveLess{}(a, b);
    }
  };
  std::map<std::string, std::string, KeyOrder> children;
  const std::string prefix = "Web:CorsOrigins:";
  for (const auto& [key, value] : configuration.data()) {
    if (key.size() > prefix.size() && equalsIgnoreCase(std::string_view(key).substr(0, prefix.size()), prefix)) {
      const auto rest = key.substr(prefix.size());
      // A further ':' means a value nested below a list entry, which is skipped like an empty one.
      if (rest.find(':') == std::string::npos && !value.empty()) children.emplace(rest, value);
    }
  }
  for (const auto& [key, value] : children) options.CorsOrigins.push_back(value);
  return options;
}

CorsSettings WebOptions::ConfigureCors() const {
  CorsSettings cors;
  // The wildcard counts only as the sole entry.
  if (CorsOrigins.size() == 1 && CorsOrigins[0] == "*") {
    cors.Origins = {"*"};
    return cors;
  }
  for (const auto& origin : CorsOrigins) cors.Origins.push_back(normalizedOrigin(origin));
  return cors;
}

}  // namespace Halyard::Web
