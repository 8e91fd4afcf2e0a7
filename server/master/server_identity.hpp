// Who this server is and how it wants to be listed: the installation's GUID kept in
// data/serverlist-uuid, the public-listing checks and template, the game it runs, and the request
// handler that stamps every master-server request with the GUID.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/guid.hpp"
#include "server/core/logging/logger.hpp"
#include "server/master/master_api_records.hpp"
#include "server/master/master_http_client.hpp"
#include "server/relay/server_options.hpp"

namespace Halyard::Master {

class ServerIdentity {
 public:
  // Reads `<baseDirectory>/data/serverlist-uuid` or writes a new GUID there (through a temporary
  // file and a rename, so a crash mid-write never leaves a half-written identity). Failing to read
  // or write leaves a fresh GUID that is not saved. An empty base: the program's directory.
  explicit ServerIdentity(Core::Logger logger, std::filesystem::path baseDirectory = {});
  const Core::Guid& Id() const noexcept { return id_; }
  std::string IdText() const { return id_.toString('D'); }

 private:
  Core::Guid id_;
};

struct ServerGameIdentity {
  SupportedGame Game = SupportedGame::Corvale;
  friend bool operator==(const ServerGameIdentity&, const ServerGameIdentity&) = default;
  std::string ToString() const { return "ServerGameIdentity { Game = " + std::string(SupportedGameToText(Game)) + " }"; }
};

namespace ServerListRequirements {
// Whether the options allow a public listing; the first failing rule is explained in a warning.
bool AreMet(const Relay::ServerListOptions& options, const Core::Logger& logger);
bool IsLoopbackHost(std::string_view host);
}  // namespace ServerListRequirements

class ConfiguredServerListing {
 public:
  ConfiguredServerListing(const Relay::ServerListOptions& listOptions, const Relay::ServerOptions& serverOptions,
                          Core::Logger logger);
  // None when the server is not listed; otherwise a fresh copy with IconHash set when given.
  std::optional<TelemetryListingDto> Current(const std::optional<std::string>& iconHash) const;

 private:
  std::optional<TelemetryListingDto> template_;
};

// Adds "x-hly-server-id" to each outgoing master-server request.
class SelfHostedServerCredentialsHandler {
 public:
  explicit SelfHostedServerCredentialsHandler(const ServerIdentity& identity) : id_(identity.IdText()) {}
  void operator()(HttpRequest& request) const { request.Headers.emplace_back("x-hly-server-id", id_); }

 private:
  std::string id_;
};

}  // namespace Halyard::Master
