// The "GameTicket" scheme: game clients present the authority's tokens as bearer tokens.
#pragma once

#include <memory>
#include <string>

#include "server/core/logging/logger.hpp"
#include "server/web/authority_keys.hpp"
#include "server/web/web_application.hpp"
#include "server/web/web_clock.hpp"

namespace Halyard::Web {

// WebHostedService.DescribeLoginFailure: the text a refused game ticket is logged with.
std::string DescribeLoginFailure(TokenError error);

// Null when the authority is not an https:// address: the scheme cannot be set up then.
std::shared_ptr<IAuthenticationScheme> CreateGameTicketScheme(std::shared_ptr<AuthorityKeys> keys, Core::Logger rootLogger,
                                                              std::shared_ptr<const IWebClock> clock);

}  // namespace Halyard::Web
