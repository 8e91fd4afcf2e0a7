/*
 * Finds the placeholder image in the CEF runtime's own directory and imports it as a texture. A
 * failure is logged and gives null, with a missing file told apart from one that could not be
 * checked.
 */
#include "overlay/src/viewport/SeedTexture.h"

#include <Windows.h>

#include <Unreal/UObject.hpp>

#include "client/core/Log.h"
#include "hly/text.h"
#include "overlay/src/cef/RuntimeRedirect.h"
#include "overlay/src/unreal/UnrealCalls.h"

namespace Halyard::Cef::Unreal {

using Keel::Core::kLogError;
using Keel::Core::Log;

RC::Unreal::UObject* ImportSeedTexture(RC::Unreal::UObject* worldContext) {
  const hly::WString& runtime = CefRuntimePath();
  const std::size_t slash = runtime.find_last_of(HLY_W("\\/"));
  hly::WString name = HLY_W("cef-seed.png");
  if (slash != hly::WString::npos) {
    // The separator is kept by the + 1, so the name can be appended directly.
    const hly::WString path = runtime.substr(0, slash + 1) + name;
    if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return ImportFileAsTexture(worldContext, path);
    const DWORD error = GetLastError();
    if (!IsNotFoundError(error)) {
      Log(kLogError, "[Cef] {} could not be checked (error {}), so this viewport has no texture.",
          hly::Utf16ToUtf8(path), error);
      return nullptr;
    }
    // From here the final error line names the full path; without a separator in the runtime path
    // it names just the file.
    name = path;
  }
  Log(kLogError, "[Cef] {} is not deployed beside the CEF runtime, so this viewport has no texture to present through.",
      hly::Utf16ToUtf8(name));
  return nullptr;
}

}  // namespace Halyard::Cef::Unreal
