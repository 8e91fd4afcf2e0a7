/*
 * Records and answers what a plug-in asks of its managed-code loader, without starting a runtime.
 * Each constructor logs its settings, checks the two files, compares any hand-off with the
 * process-wide state and writes the hand-off for the next loader. GetFunctionPointer passes the
 * request to the installed resolver and logs it with the outcome. One mutex guards the shared
 * state, which the control functions set, drain or reset.
 */
#include <DotNetLoader.h>

#include <Windows.h>

#include <cstring>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "hly/standin/nativehost.h"
#include "hly/standin/win32.h"
#include "hly/text.h"

namespace hly::standin::nativehost {

namespace {

// The hand-off state names the runtime instance: a tag and the process-local runtime number.
constexpr std::uint32_t kTag = 0x4E485354;  // "TSHN"

struct State {
  std::mutex lock;
  bool loaded = false;
  std::uint32_t runtime = 0;
  int loaders = 0;
  Resolver resolver;
  std::vector<Request> requests;
  std::vector<DotNetSettings> constructions;
};
// Allocated once and never deleted, so calls made during static destruction still find a live
// mutex and live lists.
State& S() {
  static State* s = new State;
  return *s;
}

// Any attributes will do, so a directory passes as well as a file.
bool Exists(const std::u16string& windowsPath) {
  return GetFileAttributesW(hly::FromU16(windowsPath).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The separator follows the directory's style: "/opt/x" and "a.dll" give "/opt/x/a.dll", while
// "C:\x" gives "C:\x\a.dll". The empty test comes first because front() and back() need a
// character.
std::u16string Join(const std::u16string& dir, const std::u16string& name) {
  if (dir.empty() || dir.back() == u'\\' || dir.back() == u'/') return dir + name;
  return dir + (dir.front() == u'/' ? u"/" : u"\\") + name;
}

}  // namespace

void SetResolver(Resolver resolver) {
  std::lock_guard lock(S().lock);
  S().resolver = std::move(resolver);
}
std::vector<Request> TakeRequests() {
  std::lock_guard lock(S().lock);
  return std::exchange(S().requests, {});
}
std::vector<DotNetSettings> TakeConstructions() {
  std::lock_guard lock(S().lock);
  return std::exchange(S().constructions, {});
}
bool RuntimeLoaded() {
  std::lock_guard lock(S().lock);
  return S().loaded;
}
int LoaderCount() {
  std::lock_guard lock(S().lock);
  return S().loaders;
}
// The runtime number is kept: if runtime 1 was loaded before the reset, the next load becomes 2,
// and a hand-off saved earlier no longer matches.
void Reset() {
  std::lock_guard lock(S().lock);
  S().loaded = false;
  S().loaders = 0;
  S().resolver = nullptr;
  S().requests.clear();
  S().constructions.clear();
}

}  // namespace hly::standin::nativehost

using namespace hly::standin::nativehost;

DotNetLoader::DotNetLoader(DotNetSettings& settings, const DotNetLoaderHandoff* handoff) {
  {
    // Settings are logged before the file checks, so a constructor that throws still shows up in
    // TakeConstructions but not in LoaderCount. The scope must end here, as the mutex is not
    // recursive and is locked again below.
    std::lock_guard lock(S().lock);
    S().constructions.push_back(settings);
  }
  if (!Exists(hly::ToU16(settings.runtimeConfigPath))) {
    throw std::runtime_error("DotNetLoader: runtime configuration not found: " +
                             hly::Utf16ToUtf8(settings.runtimeConfigPath));
  }
  const std::u16string bootstrap =
      Join(hly::ToU16(settings.moduleDirectory), hly::ToU16(settings.bootstrapAssembly));
  if (!Exists(bootstrap)) {
    throw std::runtime_error("DotNetLoader: bootstrap assembly not found: " + hly::Utf16ToUtf8(hly::FromU16(bootstrap)));
  }
  std::lock_guard lock(S().lock);
  ++S().loaders;
  if (handoff != nullptr) {
    std::uint32_t tag = 0, runtime = 0;
    std::memcpy(&tag, handoff->bytes, 4);
    std::memcpy(&runtime, handoff->bytes + 4, 4);
    if (!S().loaded || tag != kTag || runtime != S().runtime) {
      hly::standin::ReportViolation("NativeHost: hand-off bytes do not name the running runtime");
    }
  } else if (S().loaded) {
    hly::standin::ReportViolation("NativeHost: cold load of a second runtime in one process");
  }
  // A hand-off to a loaded runtime keeps its number, even when the bytes were reported as foreign;
  // a cold load always takes a new one.
  if (!S().loaded || handoff == nullptr) {
    S().loaded = true;
    ++S().runtime;
  }
  std::memcpy(handoff_.bytes, &kTag, 4);
  std::memcpy(handoff_.bytes + 4, &S().runtime, 4);
}

DotNetLoader::EntryPoint DotNetLoader::GetFunctionPointer(const hly_wchar* assemblyPath, const hly_wchar* typeName,
                                                          const hly_wchar* methodName,
                                                          const hly_wchar* delegateTypeName) const {
  Request request;
  auto text = [](const hly_wchar* s) { return s != nullptr ? hly::ToU16(s) : std::u16string(); };
  request.assembly = text(assemblyPath);
  request.type = text(typeName);
  request.method = text(methodName);
  // A null name leaves the optional unset, whereas an empty string sets it to empty text.
  if (delegateTypeName != nullptr) request.delegateType = text(delegateTypeName);
  Resolver resolver;
  {
    std::lock_guard lock(S().lock);
    // The copy lets the resolver run unlocked, so it may itself call SetResolver or TakeRequests
    // without deadlock.
    resolver = S().resolver;
  }
  EntryPoint fn = resolver ? resolver(request) : nullptr;
  request.resolved = fn != nullptr;
  std::lock_guard lock(S().lock);
  // Logged after the resolver returns, so a nested request comes before the outer one.
  S().requests.push_back(std::move(request));
  return fn;
}
