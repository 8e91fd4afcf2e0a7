// Typed requests for managed methods: the delegate type name is derived from the owner's
// assembly-qualified type name.
#pragma once

#include <DotNetLoader.h>

#include "hly/text.h"

namespace Hly {

inline constexpr const hly_wchar* kClientAssembly = HLY_W("CorvaleMpClientMod.dll");
inline constexpr const hly_wchar* kEntryPointType = HLY_W("CorvaleMpClientMod.EntryPoint, CorvaleMpClientMod");

// "Namespace.Type[[generic]], Assembly" + method → "Namespace.Type+MethodDelegate[[generic]], Assembly".
// The type part ends at the first comma outside "[[…]]". Throws std::invalid_argument when the name
// has no assembly part.
hly::WString DelegateTypeName(hly::WStringView typeName, hly::WStringView methodName);

// The loader's pointer for a typed method (null when it cannot be supplied).
DotNetLoader::EntryPoint GetManagedFunctionPointer(const DotNetLoader& loader, const hly_wchar* assemblyPath,
                                                   hly::WStringView typeName, hly::WStringView methodName);

}  // namespace Hly
