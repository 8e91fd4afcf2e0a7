// The administrator login's client of the authority: the authorize address, the token exchange and
// the ID token's check.
#pragma once

#include <memory>

#include "server/core/logging/logger.hpp"
#include "server/web/authority_keys.hpp"
#include "server/web/web_clock.hpp"

namespace Halyard::Web {

class IOidcClient;

// Null when no authority is set.
std::shared_ptr<IOidcClient> CreateOidcClient(std::shared_ptr<AuthorityKeys> keys, Core::Logger rootLogger,
                                              std::shared_ptr<const IWebClock> clock);

}  // namespace Halyard::Web
