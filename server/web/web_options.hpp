// Section "Web": whether the web host runs, where it listens, its database, its CORS origins and how
// many connections it holds.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "server/core/host/configuration.hpp"
#include "server/web/web_application.hpp"

namespace Halyard::Web {

struct WebOptions {
  bool Enabled = true;
  std::string ListenAddress = "*";
  std::string ConnectionString;
  std::vector<std::string> CorsOrigins;
  // "scheme://host[:port]" at which browsers reach the web host; empty: the Host a request names,
  // when it names this machine (or the listing's public host).
  std::string PublicAddress;
  // Connections the web host keeps open at once, in all and from one address, and how long a kept-alive
  // connection may idle before it is closed.
  int MaxConnections = 10'000;
  int MaxConnectionsPerAddress = 256;
  int KeepAliveTimeoutSeconds = 15;

  // The default connection string under a program directory: its data/web.db with foreign keys on.
  static std::string DefaultConnectionString(const std::filesystem::path& programDirectory);

  // Binds the section. `Enabled` is read when present and not empty; a value that is no boolean
  // raises InvalidOperationException naming the value, the key and the type.
  static WebOptions Bind(const Core::Hosting::Configuration& configuration,
                         const std::filesystem::path& programDirectory);

  // The default CORS policy: ["*"] alone is any origin without credentials; otherwise the listed
  // origins with credentials, each lower-cased with an international host name in its ASCII form
  // (InvalidOperationException naming an origin whose host is no valid international name).
  CorsSettings ConfigureCors() const;
};

}  // namespace Halyard::Web
