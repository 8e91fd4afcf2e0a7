// The browser runtime inside the game process: started once with the overlay's settings, the
// registries of browser controls and viewports, which browser shows where, and the one shutdown.
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>

#include "hly/text.h"
#include "include/cef_app.h"
#include "overlay/src/cef/CefBrowserControl.h"
#include "overlay/src/cef/CefViewport.h"
#include "overlay/src/cef/ChildProcessJob.h"

namespace Halyard::Cef {

class CefRuntimeHost {
 public:
  CefRuntimeHost(hly::WString moduleDirectory, hly::WString resourcesDirectory, hly::WString localesDirectory,
                 hly::WString subprocessPath, hly::WString rootCachePath);
  CefRuntimeHost(const CefRuntimeHost&) = delete;
  CefRuntimeHost& operator=(const CefRuntimeHost&) = delete;

  // 0, 5 when the runtime would not start, or 3 when its library could not be loaded.
  std::int32_t Initialize();
  // 0, or 7 while browsers are still registered.
  std::int32_t Shutdown();

  bool RegisterBrowser(std::uint64_t browserId, CefRefPtr<CefBrowserControl> control);
  CefBrowserControl* FindBrowser(std::uint64_t browserId) const;
  CefRefPtr<CefBrowserControl> UnregisterBrowser(std::uint64_t browserId);
  // The sink every registered control was made with is going: none of them reaches it any more.
  void ClearSinks();
  // False for id 0 and for an id whose viewport is still open; a closed one is replaced.
  bool CreateViewport(std::uint64_t viewportId);
  std::shared_ptr<CefViewport> FindViewport(std::uint64_t viewportId) const;
  bool DestroyViewport(std::uint64_t viewportId);
  // 0 done, 1 no such viewport, 7 no such browser.
  std::int32_t ShowBrowserInViewport(std::uint64_t viewportId, std::uint64_t browserId);

  const hly::WString& RootCachePath() const { return rootCachePath_; }

 private:
  hly::WString moduleDirectory_;
  hly::WString resourcesDirectory_;
  hly::WString localesDirectory_;
  hly::WString subprocessPath_;
  hly::WString rootCachePath_;
  CefRefPtr<CefApp> app_;
  ChildProcessJob job_;
  std::unordered_map<std::uint64_t, CefRefPtr<CefBrowserControl>> browsers_;
  std::unordered_map<std::uint64_t, std::shared_ptr<CefViewport>> viewports_;
  bool initialized_ = false;
  bool shutDown_ = false;
};

}  // namespace Halyard::Cef
