/*
 * Moves each painted frame through up to three stages: pending, active, and waiting for the GPU.
 * SubmitFrame fills the pending slot, OnPresent promotes it and parks the frame it displaces, and
 * Retire gives parked leases back as the completed fence advances. The public methods defined here
 * take mutex_, which is not recursive; Release, ReleaseAll and Retire expect it to be held
 * already.
 */
#include "overlay/src/cef/CefViewport.h"

#include <utility>

namespace Halyard::Cef {

CefPaintFrame::CefPaintFrame(CefPaintFrame&& other) noexcept
    : surfaceId(std::exchange(other.surfaceId, 0)),
      poolSurfaceId(std::exchange(other.poolSurfaceId, 0)),
      captureSessionId(std::exchange(other.captureSessionId, 0)),
      sharedHandle(std::exchange(other.sharedHandle, 0)),
      resource(std::exchange(other.resource, nullptr)),
      fenceValue(std::exchange(other.fenceValue, 0)),
      browser(std::move(other.browser)) {}

CefPaintFrame& CefPaintFrame::operator=(CefPaintFrame&& other) noexcept {
  // Retire can move a frame onto itself, and without this check Clear would wipe it.
  if (this != &other) {
    Clear();
    surfaceId = std::exchange(other.surfaceId, 0);
    poolSurfaceId = std::exchange(other.poolSurfaceId, 0);
    captureSessionId = std::exchange(other.captureSessionId, 0);
    sharedHandle = std::exchange(other.sharedHandle, 0);
    resource = std::exchange(other.resource, nullptr);
    fenceValue = std::exchange(other.fenceValue, 0);
    browser = std::move(other.browser);
  }
  return *this;
}

CefPaintFrame::~CefPaintFrame() { Clear(); }

// Drops the resource reference but does not return the surface lease; CefViewport::Release does
// that first and then calls this.
void CefPaintFrame::Clear() {
  if (ID3D12Resource* r = std::exchange(resource, nullptr)) r->Release();
  surfaceId = poolSurfaceId = captureSessionId = sharedHandle = fenceValue = 0;
  browser = nullptr;
}

void CefViewport::Release(CefPaintFrame& frame) {
  if (frame.surfaceId != 0 && frame.browser) {
    if (CefRefPtr<CefBrowserHost> host = frame.browser->GetHost()) {
      host->ReleaseSurface(frame.surfaceId);
      ++released_;
    }
  }
  frame.Clear();
}

void CefViewport::ReleaseAll() {
  for (CefPaintFrame& frame : awaitingGpu_) Release(frame);
  awaitingGpu_.clear();
  Release(active_);
  Release(pending_);
}

// Compacts the list in place, keeping its order. With fence values 5, 8, 9 and a completed fence
// of 6, the first is released, 8 and 9 move to slots 0 and 1, and the list shrinks to two.
void CefViewport::Retire() {
  std::size_t kept = 0;
  for (CefPaintFrame& frame : awaitingGpu_) {
    if (frame.fenceValue <= completedFence_) {
      Release(frame);
    } else {
      awaitingGpu_[kept++] = std::move(frame);
    }
  }
  awaitingGpu_.resize(kept);
}

void CefViewport::SubmitFrame(CefPaintFrame frame) {
  std::lock_guard lock(mutex_);
  // presenting_ starts false, so frames go straight back until SetPresenting(true).
  if (closed_ || !presenting_) {
    Release(frame);
    return;
  }
  // The waiting frame was never shown, so no fence applies and its lease returns at once.
  if (pending_.surfaceId != 0) {
    ++superseded_;
    Release(pending_);
  }
  pending_ = std::move(frame);
}

void CefViewport::OnPresent(std::uint64_t frameFenceValue, std::uint64_t completedFenceValue) {
  std::lock_guard lock(mutex_);
  completedFence_ = completedFenceValue;
  // Stamped again at each present and before the swap, so a displaced frame carries the value of
  // the present that replaced it. After OnPresent(10, 8) it waits with 10; OnPresent(11, 10)
  // releases it.
  if (active_.surfaceId != 0) active_.fenceValue = frameFenceValue;
  Retire();
  if (pending_.surfaceId != 0) {
    if (active_.surfaceId != 0) awaitingGpu_.push_back(std::move(active_));
    active_ = std::move(pending_);
    pending_.Clear();
    ++promotions_;
  }
  // The frame just parked may already be covered, as when both fence values are 10.
  Retire();
}

void CefViewport::SetPresenting(bool presenting) {
  std::lock_guard lock(mutex_);
  presenting_ = presenting;
  if (!presenting) ReleaseAll();
}

void CefViewport::Close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  ReleaseAll();
}

bool CefViewport::IsClosed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

void CefViewport::GetActiveFrame(CefActiveFrameInfo* out) const {
  if (out == nullptr) return;
  std::lock_guard lock(mutex_);
  *out = CefActiveFrameInfo{};
  if (active_.resource == nullptr) return;
  const D3D12_RESOURCE_DESC desc = active_.resource->GetDesc();
  out->resource = active_.resource;
  out->surfaceId = active_.surfaceId;
  out->poolSurfaceId = active_.poolSurfaceId;
  out->captureSessionId = active_.captureSessionId;
  out->width = static_cast<std::uint32_t>(desc.Width);
  out->height = desc.Height;
  out->format = static_cast<std::uint32_t>(desc.Format);
}

// Overwrites the fields rather than adding to them. A superseded frame whose lease went back
// counts in released too.
void CefViewport::AddStats(CefViewportStats* out) const {
  if (out == nullptr) return;
  std::lock_guard lock(mutex_);
  out->superseded = superseded_;
  out->promotions = promotions_;
  out->released = released_;
  out->awaitingGpu = awaitingGpu_.size();
  out->active = active_.resource != nullptr ? 1 : 0;
  out->pending = pending_.resource != nullptr ? 1 : 0;
}

}  // namespace Halyard::Cef
