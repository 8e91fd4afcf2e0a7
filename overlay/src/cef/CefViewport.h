// One overlay viewport as the browser side sees it: painted frames pass from the runtime's UI thread
// to the render thread under the viewport's own lock, and a frame's surface lease goes back to the
// runtime only once no engine frame in flight can still read it.
#pragma once

#include <d3d12.h>

#include <cstdint>
#include <mutex>
#include <vector>

#include "include/cef_client.h"

namespace Halyard::Cef {

// One painted frame; an empty frame has every member 0 or empty.
struct CefPaintFrame {
  std::uint64_t surfaceId = 0;  // 0: the frame carries no lease
  std::uint64_t poolSurfaceId = 0;
  std::uint64_t captureSessionId = 0;
  std::uint64_t sharedHandle = 0;
  ID3D12Resource* resource = nullptr;  // one counted reference, or null
  std::uint64_t fenceValue = 0;
  CefRefPtr<CefBrowser> browser;

  CefPaintFrame() = default;
  CefPaintFrame(const CefPaintFrame&) = delete;
  CefPaintFrame& operator=(const CefPaintFrame&) = delete;
  CefPaintFrame(CefPaintFrame&& other) noexcept;
  CefPaintFrame& operator=(CefPaintFrame&& other) noexcept;
  ~CefPaintFrame();
  void Clear();
};

// What the render thread and the game thread read of the frame on screen; zero without a resource.
struct CefActiveFrameInfo {
  ID3D12Resource* resource = nullptr;  // no reference taken: the frame outlives the present using it
  std::uint64_t surfaceId = 0;
  std::uint64_t poolSurfaceId = 0;
  std::uint64_t captureSessionId = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::uint32_t format = 0;
};

struct CefViewportStats {
  std::uint64_t superseded = 0;
  std::uint64_t promotions = 0;
  std::uint64_t released = 0;
  std::uint64_t awaitingGpu = 0;
  std::int32_t active = 0;
  std::int32_t pending = 0;
};

class CefViewport {
 public:
  explicit CefViewport(std::uint64_t viewportId) : viewportId_(viewportId) {}
  CefViewport(const CefViewport&) = delete;
  CefViewport& operator=(const CefViewport&) = delete;

  std::uint64_t ViewportId() const { return viewportId_; }
  // Written by the runtime host only, on the game thread.
  std::uint64_t browserId = 0;

  // UI thread.
  void SubmitFrame(CefPaintFrame frame);
  // Render thread, once per presented engine frame.
  void OnPresent(std::uint64_t frameFenceValue, std::uint64_t completedFenceValue);
  // Game thread. Turning presenting off, or closing, returns every lease held.
  void SetPresenting(bool presenting);
  void Close();
  bool IsClosed() const;
  void GetActiveFrame(CefActiveFrameInfo* out) const;
  void AddStats(CefViewportStats* out) const;

 private:
  void Release(CefPaintFrame& frame);
  void ReleaseAll();
  void Retire();

  const std::uint64_t viewportId_;
  mutable std::mutex mutex_;
  CefPaintFrame pending_;
  CefPaintFrame active_;
  std::vector<CefPaintFrame> awaitingGpu_;
  std::uint64_t completedFence_ = 0;
  std::uint64_t superseded_ = 0;
  std::uint64_t promotions_ = 0;
  std::uint64_t released_ = 0;
  bool closed_ = false;
  bool presenting_ = false;
};

}  // namespace Halyard::Cef
