// The snippet runtime's outside interface: catalog, begin, poll. Nothing thrown leaves them.
#include <cstring>
#include <mutex>
#include <vector>

#include "client/core/snippets/SnippetRunner.h"
#include "client/plugin/PluginApi.h"

using namespace Keel::SnippetRuntime;

namespace {
// Lives until the program ends, so the catalog pointer handed out stays valid after the call. Use
// it only while holding SnippetLock.
std::vector<std::uint8_t>& CatalogBuffer() {
  static std::vector<std::uint8_t> buffer;
  return buffer;
}
// Has static storage, so a pointer to it can be handed to the caller.
constexpr char kEmptyMessage[] = "";
}  // namespace

HLY_EXPORT const std::uint8_t* keel_snippet_catalog(std::int32_t* size) {
  // Guards the rebuild of the shared buffer. The lock ends with the call, so the caller must
  // finish with the returned bytes before the catalog is requested again.
  std::lock_guard lock(SnippetLock());
  auto& buffer = CatalogBuffer();
  try {
    buffer = SnippetRegistry::Instance().WriteCatalog();
  } catch (...) {
    buffer.assign(4, 0);  // out of memory: an empty catalog rather than an escape
  }
  if (size != nullptr) *size = static_cast<std::int32_t>(buffer.size());
  return buffer.data();
}

HLY_EXPORT std::int32_t keel_snippet_begin(const char* name, const SnippetValue* args, std::int32_t argCount,
                                            std::int32_t timeoutMs) {
  try {
    // A null name becomes an empty one, since building a std::string from null is undefined. An
    // exception and a refusal both return 0.
    return SnippetRunner::Instance().Begin(name != nullptr ? std::string(name) : std::string(), args, argCount,
                                           timeoutMs)
               ? 1
               : 0;
  } catch (...) {
    return 0;
  }
}

HLY_EXPORT std::int32_t keel_snippet_poll(std::int32_t* finished, std::int32_t* ok, std::uint64_t* resultData,
                                           std::int32_t* resultLength, std::uint64_t* message) {
  // Defaults go in first, so that a return of 0 leaves defined values. Each output pointer may be
  // null.
  if (finished != nullptr) *finished = 0;
  if (ok != nullptr) *ok = 0;
  if (resultData != nullptr) *resultData = 0;
  if (resultLength != nullptr) *resultLength = 0;
  if (message != nullptr) *message = reinterpret_cast<std::uintptr_t>(kEmptyMessage);
  bool isFinished = false;
  bool isOk = false;
  const std::uint8_t* result = nullptr;
  std::int32_t length = 0;
  const char* text = kEmptyMessage;
  const bool active = SnippetRunner::Instance().Poll(isFinished, isOk, result, length, text);
  if (!active) return 0;
  if (finished != nullptr) *finished = isFinished ? 1 : 0;
  // While a snippet runs, the call returns 1 with finished 0; ok is then still 0 and does not mean
  // failure.
  if (isFinished) {
    if (ok != nullptr) *ok = isOk ? 1 : 0;
    if (resultData != nullptr) *resultData = reinterpret_cast<std::uintptr_t>(result);
    if (resultLength != nullptr) *resultLength = length;
    if (message != nullptr) *message = reinterpret_cast<std::uintptr_t>(text);
  }
  return 1;
}
