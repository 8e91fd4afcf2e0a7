// Registers master-server reporting into the server's services: identity, listing, queue, clients,
// icon, ban handler and the reporter, which is also the first hosted service.
#pragma once

#include <filesystem>

namespace Halyard::Core::Hosting {
class ServiceCollection;
}

namespace Halyard::Master {

// `baseDirectory`: where data/ and branding/ live (the program's directory when empty).
void ConfigureServerTelemetry(Core::Hosting::ServiceCollection& services, std::filesystem::path baseDirectory = {});

}  // namespace Halyard::Master
