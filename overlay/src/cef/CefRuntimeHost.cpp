#include "overlay/src/cef/CefRuntimeHost.h"

#include <Windows.h>
#include <delayimp.h>

#include <utility>

#include "hly/structured_exception.h"
#include "overlay/src/cef/CefProcessSetup.h"

namespace Halyard::Cef {

namespace {

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kNoSuchViewport = 1;
constexpr std::int32_t kLibraryWouldNotLoad = 3;
constexpr std::int32_t kInitializeFailed = 5;
constexpr std::int32_t kNoBrowser = 7;

}  // namespace

CefRuntimeHost::CefRuntimeHost(hly::WString moduleDirectory, hly::WString resourcesDirectory,
                               hly::WString localesDirectory, hly::WString subprocessPath,
                               hly::WString rootCachePath)
    : moduleDirectory_(std::move(moduleDirectory)),
      resourcesDirectory_(std::move(resourcesDirectory)),
      localesDirectory_(std::move(localesDirectory)),
      subprocessPath_(std::move(subprocessPath)),
      rootCachePath_(std::move(rootCachePath)) {}

std::int32_t CefRuntimeHost::Initialize() {
  if (initialized_) return kOk;
  const CefMainArgs args(GetModuleHandleW(nullptr));
  bool started = false;
  // A runtime file that would not load: the redirect raises the delay-load machinery's structured
  // exception at the first runtime call. No C++ catch sees it, so it is contained here, or the game
  // would end. The settings' strings are set and freed by the runtime, so they live inside too; the
  // first call is one with nothing to free on the way out (the settings' destructor would call the
  // runtime again while the containment unwinds).
  const bool loaded = hly::ContainStructuredException(VcppException(ERROR_SEVERITY_ERROR, ERROR_MOD_NOT_FOUND), [&] {
    cef_string_t first{};
    cef_string_clear(&first);
    CefSettings settings;
    settings.no_sandbox = 1;
    settings.multi_threaded_message_loop = 1;  // the runtime runs its own UI thread
    settings.windowless_rendering_enabled = 1;
    CefString(&settings.browser_subprocess_path) = subprocessPath_.c_str();
    CefString(&settings.root_cache_path) = rootCachePath_.c_str();
    if (!rootCachePath_.empty()) CefString(&settings.log_file) = (rootCachePath_ + HLY_W("\\cef.log")).c_str();
    CefString(&settings.resources_dir_path) = resourcesDirectory_.c_str();
    CefString(&settings.locales_dir_path) = localesDirectory_.c_str();
    CefString(&settings.cookieable_schemes_list) = HLY_W("halyard");
    // Before the runtime starts, so that every sub-process is born inside the job.
    job_.Create();
    app_ = new CefProcessSetup();
    started = CefInitialize(args, settings, app_, nullptr);
  });
  if (!loaded) {
    app_ = nullptr;
    return kLibraryWouldNotLoad;
  }
  if (!started) {
    app_ = nullptr;
    return kInitializeFailed;
  }
  initialized_ = true;
  return kOk;
}

std::int32_t CefRuntimeHost::Shutdown() {
  if (shutDown_ || !initialized_) return kOk;
  if (!browsers_.empty()) return kNoBrowser;
  shutDown_ = true;
  // The viewports and the application object hold nothing of the runtime's; the application is
  // released first so that no reference of ours outlives the runtime.
  app_ = nullptr;
  CefShutdown();
  ChildProcessJob::SweepSurvivors();
  return kOk;
}

bool CefRuntimeHost::RegisterBrowser(std::uint64_t browserId, CefRefPtr<CefBrowserControl> control) {
  if (!control || browserId == 0 || browsers_.contains(browserId)) return false;
  browsers_.emplace(browserId, std::move(control));
  return true;
}

CefBrowserControl* CefRuntimeHost::FindBrowser(std::uint64_t browserId) const {
  const auto it = browsers_.find(browserId);
  return it != browsers_.end() ? it->second.get() : nullptr;
}

CefRefPtr<CefBrowserControl> CefRuntimeHost::UnregisterBrowser(std::uint64_t browserId) {
  const auto it = browsers_.find(browserId);
  if (it == browsers_.end()) return nullptr;
  CefRefPtr<CefBrowserControl> control = std::move(it->second);
  browsers_.erase(it);
  return control;
}

void CefRuntimeHost::ClearSinks() {
  for (auto& [id, control] : browsers_) control->ClearSink();
}

bool CefRuntimeHost::CreateViewport(std::uint64_t viewportId) {
  if (viewportId == 0) return false;
  if (const auto it = viewports_.find(viewportId); it != viewports_.end()) {
    // A viewport closed with the browser it showed (the backend's teardown before a reload of the
    // plug-in) takes no frames any more: a new one replaces it.
    if (!it->second->IsClosed()) return false;
    if (CefBrowserControl* shown = FindBrowser(it->second->browserId);
        shown != nullptr && shown->GetViewport() == it->second) {
      shown->SetViewport(nullptr);
    }
    viewports_.erase(it);
  }
  viewports_.emplace(viewportId, std::make_shared<CefViewport>(viewportId));
  return true;
}

std::shared_ptr<CefViewport> CefRuntimeHost::FindViewport(std::uint64_t viewportId) const {
  const auto it = viewports_.find(viewportId);
  return it != viewports_.end() ? it->second : nullptr;
}

bool CefRuntimeHost::DestroyViewport(std::uint64_t viewportId) {
  const auto it = viewports_.find(viewportId);
  if (it == viewports_.end()) return false;
  std::shared_ptr<CefViewport> viewport = std::move(it->second);
  viewports_.erase(it);
  if (CefBrowserControl* shown = FindBrowser(viewport->browserId)) shown->SetViewport(nullptr);
  viewport->Close();
  return true;
}

std::int32_t CefRuntimeHost::ShowBrowserInViewport(std::uint64_t viewportId, std::uint64_t browserId) {
  const std::shared_ptr<CefViewport> viewport = FindViewport(viewportId);
  if (!viewport) return kNoSuchViewport;
  const std::uint64_t old = viewport->browserId;
  if (old != 0 && old != browserId) {
    if (CefBrowserControl* previous = FindBrowser(old)) previous->SetViewport(nullptr);
  }
  if (browserId == 0) {
    viewport->browserId = 0;
    return kOk;
  }
  CefBrowserControl* control = FindBrowser(browserId);
  if (control == nullptr) return kNoBrowser;
  // A browser shows in one viewport at a time.
  for (auto& [id, other] : viewports_) {
    if (other != viewport && other->browserId == browserId) other->browserId = 0;
  }
  viewport->browserId = browserId;
  control->SetViewport(viewport);
  return kOk;
}

}  // namespace Halyard::Cef
