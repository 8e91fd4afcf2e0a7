// Test control of the NativeHost stand-in. Client code never includes this.
//
// Assumptions:
// - The constructor requires the runtime configuration and "<module directory>\<bootstrap>" to
//   exist in the sandbox, else std::runtime_error.
// - The runtime loads once per process. A loader given the running runtime's hand-off bytes
//   continues it; a second load without them (cold) or with foreign bytes is a violation.
// - Requests resolve against one resolver (the managed fake's registry); unknown methods are null.
#pragma once

#include <DotNetLoader.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "hly/standin/violations.h"

namespace hly::standin::nativehost {

struct Request {
  std::u16string assembly;
  std::u16string type;
  std::u16string method;
  std::optional<std::u16string> delegateType;  // empty: the default entry form was asked for
  bool resolved = false;
  bool operator==(const Request&) const = default;
};

using Resolver = std::function<DotNetLoader::EntryPoint(const Request&)>;
HLY_STANDIN_API void SetResolver(Resolver resolver);

// Every GetFunctionPointer call since the last take, in order.
HLY_STANDIN_API std::vector<Request> TakeRequests();
// The settings each constructor received, in order.
HLY_STANDIN_API std::vector<DotNetSettings> TakeConstructions();

HLY_STANDIN_API bool RuntimeLoaded();
HLY_STANDIN_API int LoaderCount();
// A fresh process: no runtime, no requests, no resolver.
HLY_STANDIN_API void Reset();

}  // namespace hly::standin::nativehost
