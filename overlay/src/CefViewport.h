// One overlay viewport as the browser side sees it: the browser it shows and the painted frames
// that pass from the runtime's UI thread to the render thread under its own lock.
#pragma once

#include <cstdint>
#include <mutex>

namespace Halyard::Cef {

class CefViewport {
 public:
  explicit CefViewport(std::uint64_t viewportId) : viewportId_(viewportId) {}
  CefViewport(const CefViewport&) = delete;
  CefViewport& operator=(const CefViewport&) = delete;

  std::uint64_t ViewportId() const { return viewportId_; }
  // Written by the runtime host only, on the game thread.
  std::uint64_t browserId = 0;

  // The viewport is being destroyed or its browser closed: later paints are returned at once.
  void Close();
  bool Closed() const;
  void SetPresenting(bool presenting);
  bool Presenting() const;

 private:
  const std::uint64_t viewportId_;
  mutable std::mutex mutex_;
  bool closed_ = false;
  bool presenting_ = false;
};

}  // namespace Halyard::Cef
