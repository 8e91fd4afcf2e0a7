// The plug-in's own folder, where the shared-world save lies.
#pragma once

#include "hly/text.h"

namespace Keel::Hooks {

// The folder that holds the folder of this plug-in library; empty when the library is not found.
hly::WString GetPluginDirectory();

}  // namespace Keel::Hooks
