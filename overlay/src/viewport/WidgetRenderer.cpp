/*
 * Shows browser surfaces in a game widget by exchanging the RHI texture inside the widget
 * texture's resource for an alias of the current surface. Arm remembers the texture's own RHI
 * texture on the game thread, Present swaps aliases in on the render thread, and StopPresenting
 * puts the original back. An alias that is no longer wanted is retired with a frame number and
 * released only after the GPU's fence has passed it. New sizes travel the other way, through an
 * atomic that Refresh empties on the game thread. WidgetRenderer keeps one proxy for the target's
 * current texture and must be disarmed before it is destroyed.
 */
#include "overlay/src/viewport/WidgetRenderer.h"

#include <algorithm>
#include <unordered_map>

#include "client/core/Log.h"
#include "hly/platform.h"
#include "overlay/src/cef/CefBrowserControl.h"
#include "overlay/src/unreal/EngineLayout.h"

namespace Halyard::Cef::Unreal {

using Keel::Core::kLogDefault;
using Keel::Core::kLogError;
using Keel::Core::kLogWarning;
using Keel::Core::Log;

namespace {

constexpr std::size_t kRetiredBatch = 32;
// Limits how long Release can block its caller when the GPU makes no progress.
constexpr std::uint32_t kReleaseWaitMilliseconds = 1000;

// Keeps two viewports from presenting through one texture. Game thread only.
std::unordered_map<void*, TextureProxy*>& ArmedTextures() {
  // Allocated once and not freed, so the map still exists if a proxy is destroyed during static
  // teardown.
  static auto* registry = new std::unordered_map<void*, TextureProxy*>();
  return *registry;
}

// Width goes in the low half, height in the high half, so one atomic carries both and they cannot
// be read torn: 1920 by 1080 is 0x0000043800000780. The casts to unsigned keep a negative width
// from spreading into the height. Zero stands for nothing pending.
std::uint64_t PackSize(std::int32_t width, std::int32_t height) {
  return static_cast<std::uint32_t>(width) | (static_cast<std::uint64_t>(static_cast<std::uint32_t>(height)) << 32);
}

// Prefers the pool id because retired surfaces are reported by pool id, and Present looks them up
// in the alias map under that key.
std::uint64_t AliasKey(const CefActiveFrameInfo& frame) {
  return frame.poolSurfaceId != 0 ? frame.poolSurfaceId : frame.surfaceId;
}

}  // namespace

TextureProxy::TextureProxy(const UnrealEngineSettings& layout, ObjectPinRegistry& pins, D3D12DynamicRHIProxy& rhi,
                           void* texture)
    : layout_(layout), pins_(pins), rhi_(rhi), texture_(texture) {}

TextureProxy::~TextureProxy() {
  if (armedResource_ == nullptr) return;
  // The entry is removed only if it is this proxy's own; another proxy may hold the texture by
  // now.
  if (const auto it = ArmedTextures().find(texture_); it != ArmedTextures().end() && it->second == this) {
    ArmedTextures().erase(it);
  }
  Log(kLogError,
      "[Cef] A texture proxy was dropped while still armed, so its texture was never put back. The renderer has to "
      "be destroyed before the target that owns the texture.");
}

// May be called again while armed, which is how Rebind picks up a resource the engine has
// replaced. If the resource fails its check, the earlier armed state stays as it was.
bool TextureProxy::Arm() {
  if (const auto it = ArmedTextures().find(texture_); it != ArmedTextures().end() && it->second != this) {
    Log(kLogError,
        "[Cef] This texture is already presented through by another proxy, so this one will not arm. Two viewports "
        "are sharing one texture, which they are not supposed to be able to do.");
    return false;
  }
  TextureSeamReading seam;
  ReadTextureSeam(layout_, texture_, seam);
  void* resource = seam.gameThreadResource;
  if (!CheckResourceVtable(layout_, resource)) return false;
  // The original is saved only for a resource not seen before. On a repeated Arm the field may
  // already hold an alias, and saving that would lose the texture to put back.
  if (resource != armedResource_) {
    ownRhiTexture_ = FieldAt(resource, layout_.offsetResourceTextureRhi);
    ownDeclaredSize_ = {seam.declaredWidth, seam.declaredHeight};
  }
  ArmedTextures()[texture_] = this;
  // One pin per proxy however often Arm runs, matched by the single Unpin in StopPresenting.
  if (!ownsTexturePin_) {
    pins_.Pin(texture_);
    ownsTexturePin_ = true;
  }
  armedResource_ = resource;
  // Starting from the declared size, Swap reports a size only if the first frame differs from it.
  lastSize_ = {seam.declaredWidth, seam.declaredHeight};
  ForgetLast();
  LogAddress(layout_, "[CefBridge] remembered the overlay's own RHI texture",
             reinterpret_cast<std::uintptr_t>(ownRhiTexture_));
  return true;
}

void TextureProxy::StopPresenting(bool disarm) {
  if (const auto it = ArmedTextures().find(texture_); it != ArmedTextures().end() && it->second == this) {
    ArmedTextures().erase(it);
  }
  ForgetLast();
  // The resource is checked again before it is written, since time has passed since Arm.
  if (armedResource_ != nullptr && CheckResourceVtable(layout_, armedResource_)) {
    // The field and the texture reference are both restored; leaving either behind would keep it
    // on an alias that may be released later.
    FieldAt(armedResource_, layout_.offsetResourceTextureRhi) = ownRhiTexture_;
    rhi_.UpdateTextureReference(FieldAt(armedResource_, layout_.offsetResourceTextureReference), ownRhiTexture_);
    WriteDeclaredSize(layout_, texture_, ownDeclaredSize_.width, ownDeclaredSize_.height);
  }
  // Without disarm, the resource, the saved texture and the pin are kept, and Swap can use them
  // again.
  if (!disarm) return;
  if (ownsTexturePin_) pins_.Unpin(texture_);
  ownsTexturePin_ = false;
  armedResource_ = nullptr;
  ownRhiTexture_ = nullptr;
}

ViewportSize TextureProxy::Refresh() {
  // Takes the size and clears it in one step, so each is applied once. If several came in since
  // the last call, only the newest is seen.
  const std::uint64_t taken = pendingSize_.exchange(0);
  const auto width = static_cast<std::int32_t>(static_cast<std::uint32_t>(taken));
  const auto height = static_cast<std::int32_t>(static_cast<std::uint32_t>(taken >> 32));
  if (width <= 0 || height <= 0) return {};
  WriteDeclaredSize(layout_, texture_, width, height);
  return {width, height};
}

// The caller holds mutex_ and passes a non-null alias. Nothing is released here: frames up to this
// number may still sample it.
void TextureProxy::RetireLocked(void* alias, std::uint64_t frameNumber) {
  retiredAliases_.push_back({alias, frameNumber});
  ++retired_;
}

void TextureProxy::ReleaseCompleted(std::uint64_t completed) {
  using ReleaseFn = void(GAME_CALL*)(void* resource, std::uint32_t offset, std::uint32_t count);
  // Taken in batches on the stack, so that a present allocates nothing; the engine's references are
  // dropped outside the lock, since the release routine is the engine's.
  constexpr std::size_t kBatch = 32;
  void* batch[kBatch];
  // Goes round again only after a full batch: 70 completed aliases go as 32, 32 and 6.
  for (;;) {
    std::size_t n = 0;
    {
      std::lock_guard lock(mutex_);
      // Compacts the list in place. The write position never passes the read position, and
      // completed aliases beyond a full batch are kept for the next round.
      std::size_t kept = 0;
      for (const RetiredAlias& r : retiredAliases_) {
        if (r.frameNumber <= completed && n < kBatch) {
          batch[n++] = r.alias;
        } else {
          retiredAliases_[kept++] = r;
        }
      }
      retiredAliases_.resize(kept);
      released_ += n;
    }
    for (std::size_t i = 0; i < n; ++i) {
      auto* word = reinterpret_cast<std::atomic<std::uint32_t>*>(static_cast<std::uint8_t*>(batch[i]) +
                                                                layout_.offsetRhiRefCount);
      // fetch_sub returns the value before the decrement, so a masked count of 1 means the last
      // reference was just dropped and the engine's release routine is due. With an old count of
      // 3, two other holders remain.
      const std::uint32_t old = word->fetch_sub(1);
      if ((old & layout_.rhiRefCountMask) == 1) {
        reinterpret_cast<ReleaseFn>(layout_.rhiResourceRelease)(batch[i], layout_.offsetRhiRefCount, 1);
      }
    }
    if (n < kBatch) return;
  }
}

// Cleanup comes first and runs even when there is no frame or the viewport is not presenting, so
// retired aliases do not pile up while it is hidden.
void TextureProxy::Present(const ViewportPresentFrame& record) {
  ReleaseCompleted(record.completedFenceValue);
  if (record.control != nullptr) {
    std::uint64_t ids[kRetiredBatch];
    for (;;) {
      const std::size_t n = record.control->TakeRetiredPoolSurfaces(ids, kRetiredBatch);
      if (n > 0) {
        std::lock_guard lock(mutex_);
        for (std::size_t i = 0; i < n; ++i) {
          const auto it = aliases_.find(ids[i]);
          if (it == aliases_.end() || it->second.alias == lastAlias_) continue;  // still on screen
          if (it->second.alias != nullptr) RetireLocked(it->second.alias, record.frameNumber);
          aliases_.erase(it);
        }
      }
      // A short batch means the control has no more retired ids to hand over.
      if (n < kRetiredBatch) break;
    }
  }
  const CefActiveFrameInfo& frame = record.frame;
  if (frame.resource == nullptr || frame.surfaceId == 0) return;
  if (frame.captureSessionId != 0) {
    std::lock_guard lock(mutex_);
    // A different session retires the whole map, so later lookups build new aliases. The first id
    // seen is merely recorded, and a frame with id 0 leaves the session alone.
    if (frame.captureSessionId != captureSessionId_ && captureSessionId_ != 0) {
      for (auto& [key, entry] : aliases_) {
        if (entry.alias != nullptr) RetireLocked(entry.alias, record.frameNumber);
      }
      aliases_.clear();
    }
    captureSessionId_ = frame.captureSessionId;
  }
  if (record.presenting) Swap(frame, record.frameNumber);
}

void TextureProxy::Swap(const CefActiveFrameInfo& frame, std::uint64_t frameNumber) {
  // armedResource_ changes only under the backend's attachment lock, which the present holds. The
  // last* fields are written here and cleared by the game thread under that lock too, so reading
  // them needs no lock: a present without a new surface only compares.
  if (armedResource_ == nullptr) return;
  const std::uint64_t key = AliasKey(frame);
  bool changed = key != lastKey_ || frame.resource != lastSurface_;
  if (lastAlias_ != nullptr) {
    if (!CheckResourceVtable(layout_, armedResource_)) return;
    // The surface may be the same while the engine has put another texture into the field;
    // comparing with the last alias notices that and swaps again.
    changed = changed || FieldAt(armedResource_, layout_.offsetResourceTextureRhi) != lastAlias_;
  }
  if (!changed) return;
  void* alias = nullptr;
  bool resized = false;
  {
    std::lock_guard lock(mutex_);
    // Creates an empty entry for a new key. If building its alias fails, the entry stays with a
    // null alias, which is why the retiring loops test for null.
    AliasEntry& entry = aliases_[key];
    if (entry.alias != nullptr && entry.surface == frame.resource) {
      alias = entry.alias;
    } else {
      // The same key now names another resource, so the old alias is retired before the entry is
      // overwritten.
      if (entry.alias != nullptr) RetireLocked(entry.alias, frameNumber);
      entry.surface = frame.resource;
      entry.alias = rhi_.AliasResource(frame.resource);
      if (entry.alias == nullptr) return;  // the next present tries again
      ++built_;
      alias = entry.alias;
    }
    const ViewportSize size{static_cast<std::int32_t>(frame.width), static_cast<std::int32_t>(frame.height)};
    if (size != lastSize_) {
      lastSize_ = size;
      resized = true;
    }
    lastKey_ = key;
    lastSurface_ = frame.resource;
    lastAlias_ = alias;
  }
  // Only posted here, because the declared size is written by Refresh on the game thread.
  if (resized) pendingSize_.store(PackSize(static_cast<std::int32_t>(frame.width), static_cast<std::int32_t>(frame.height)));
  FieldAt(armedResource_, layout_.offsetResourceTextureRhi) = alias;
  rhi_.UpdateTextureReference(FieldAt(armedResource_, layout_.offsetResourceTextureReference), alias);
}

// A presentable frame has a nonzero surface id and so a nonzero key. With the last key back at 0,
// the next Present counts as changed and swaps even if the browser has drawn nothing new.
void TextureProxy::Resume() { ForgetLast(); }

// Takes mutex_ itself, so it is called without the lock. The size and the alias map are kept, and
// a known surface gets its existing alias back.
void TextureProxy::ForgetLast() {
  std::lock_guard lock(mutex_);
  lastKey_ = 0;
  lastSurface_ = nullptr;
  lastAlias_ = nullptr;
}

// Retires every alias, the one on screen included, so StopPresenting has to put the texture back
// first. The lock is let go before the wait and before ReleaseCompleted, which takes it again.
void TextureProxy::Release() {
  const std::uint64_t n = rhi_.LastFrameNumber();
  {
    std::lock_guard lock(mutex_);
    for (auto& [key, entry] : aliases_) {
      if (entry.alias != nullptr) RetireLocked(entry.alias, n);
    }
    aliases_.clear();
    if (retiredAliases_.empty()) return;
  }
  rhi_.WaitForFence(n, kReleaseWaitMilliseconds);
  ReleaseCompleted(rhi_.CompletedFenceValue());
  std::lock_guard lock(mutex_);
  // Leftovers stay in the list, and a later ReleaseCompleted can still give them back.
  if (!retiredAliases_.empty()) {
    Log(kLogWarning, "[CefBridge] {} alias(es) are still held: the GPU did not reach the frame that retired them.",
        retiredAliases_.size());
  }
}

void TextureProxy::LogStats() {
  std::lock_guard lock(mutex_);
  Log(kLogDefault, "[CefBridge] aliases: built={} retired={} released={} held={} pendingRelease={} session={}", built_,
      retired_, released_, aliases_.size(), retiredAliases_.size(), captureSessionId_);
  // Both counters change under the lock together with the list, so their difference should equal
  // its length: 7 retired and 5 released leave 2 pending.
  if (retired_ - released_ > retiredAliases_.size()) {
    Log(kLogError, "[CefBridge] {} retired alias(es) are unaccounted for, which means they were never given back.",
        retired_ - released_ - retiredAliases_.size());
  }
}

WidgetRenderer::WidgetRenderer(const UnrealEngineSettings& layout, ObjectPinRegistry& pins, D3D12DynamicRHIProxy& rhi,
                               IViewportTarget& target)
    : layout_(layout), pins_(pins), rhi_(rhi), target_(target) {
  target_.AddWidgetListener([this] { Rebind(); });
  Rebind();
}

// Does not disarm. A proxy that is still armed only logs an error when it goes, so
// StopPresenting(true) has to come first.
WidgetRenderer::~WidgetRenderer() = default;

// Runs at construction and on each widget change. A different texture gets a new, unarmed proxy,
// so Arm must be called again before anything is shown through it.
void WidgetRenderer::Rebind() {
  void* texture = target_.GetTexture();
  if (proxy_ && proxy_->Texture() == texture) {
    if (proxy_->IsArmed()) proxy_->Arm();  // the engine may have replaced the resource
    return;
  }
  if (proxy_) {
    // Has to precede the reset, because the proxy's destructor does not restore the texture.
    proxy_->StopPresenting(true);
    proxy_.reset();
  }
  if (texture != nullptr) proxy_ = std::make_unique<TextureProxy>(layout_, pins_, rhi_, texture);
}

bool WidgetRenderer::Arm() { return proxy_ && proxy_->Arm(); }

void WidgetRenderer::StopPresenting(bool disarm) {
  if (proxy_) proxy_->StopPresenting(disarm);
}

bool WidgetRenderer::IsArmed() const { return proxy_ && proxy_->IsArmed(); }

void WidgetRenderer::SetShown(bool shown) { target_.SetShown(shown); }

void WidgetRenderer::Refresh() {
  if (!proxy_) return;
  // A zero width means no new size was pending, and the last presented size is kept.
  if (const ViewportSize size = proxy_->Refresh(); size.width > 0) presentedSize_ = size;
}

void WidgetRenderer::Present(const ViewportPresentFrame& frame) {
  if (proxy_) proxy_->Present(frame);
}

void WidgetRenderer::Resume() {
  if (proxy_) proxy_->Resume();
}

void WidgetRenderer::Release() {
  if (proxy_) proxy_->Release();
}

void WidgetRenderer::LogStats() {
  if (proxy_) proxy_->LogStats();
}

}  // namespace Halyard::Cef::Unreal
