// The engine's Direct3D 12 RHI as the overlay reaches it through the address book, in a fake game
// image: the RHI instance behind its global (its virtual table at the documented offset), the RHI
// command-list object, RHI textures with their 32-bit counter word, the routine that disposes of a
// texture at its last reference, FTexture2DResource blocks, the two texture size accessors, and the
// viewport-present function a render thread calls. The engine's device and command queue come from
// the D3D12 stand-in. The offsets and layouts are this file's own transcription; it never includes
// client headers.
//
// Strictness (violations, named in their text): "RHICreateTexture2DFromResource off the render
// thread" (once a RenderThread exists), "... with a null resource", "GetDevice with index N",
// "UpdateTextureReference with a command list other than the engine's", "... of an unknown texture
// reference", "... to a released texture", "RHI resource release of an unknown resource", "... with
// references left", "... twice", "... with offset N" or "count N" (the routine takes 8 and 1), and a
// released texture whose counter word changed afterwards (found by Verify).
// Assumptions: RHICreateTexture2DFromResource is (this, hidden return slot, uint32 pixel format,
// uint64 creation flags, const 20-byte clear-value binding*, ID3D12Resource*) and writes the new
// texture (one reference) or null into the slot, which it answers; the texture holds a reference to
// the D3D12 resource until it is disposed of. GetDevice and GetCommandQueue hand out their objects
// without a reference. UpdateTextureReference is (this, command list, reference, texture).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/game/GameImageBuilder.h"
#include "tests/support/game/ksr/KsrThread.h"

struct ID3D12Device;
struct ID3D12CommandQueue;
struct ID3D12Resource;

namespace hly::test {

class FakeRhi {
 public:
  static constexpr std::uint64_t kDynamicRhiGlobal = 0x91FA9A0;
  static constexpr std::uint64_t kRhiVtable = 0x725FD58;
  static constexpr std::uint64_t kCommandListGlobal = 0x9206608;
  static constexpr std::uint64_t kTexture2DResourceVtable = 0x7786270;
  static constexpr std::uint64_t kResourceRelease = 0x2655240;
  static constexpr std::uint64_t kTextureGetSizeX = 0x37AE000;
  static constexpr std::uint64_t kTextureGetSizeY = 0x37AE030;
  static constexpr std::uint64_t kViewportPresent = 0x2563540;
  static constexpr std::size_t kSlotUpdateTextureReference = 45;
  static constexpr std::size_t kSlotGetCommandQueue = 171;
  static constexpr std::size_t kSlotGetDevice = 172;
  static constexpr std::size_t kSlotCreateTextureFromResource = 176;
  static constexpr std::size_t kRefCountOffset = 8;
  static constexpr std::uint32_t kRefCountMask = 0x3FFFFFFF;
  static constexpr std::size_t kResourceTextureRhi = 0x10;
  static constexpr std::size_t kResourceTextureReference = 0x48;
  static constexpr std::size_t kTexturePlatformData = 0x1D8;

  // Places everything in the image (before Seal) and makes the engine's device and queue on the
  // D3D12 stand-in's first adapter. One per process at a time.
  explicit FakeRhi(GameImageBuilder& image);
  ~FakeRhi();
  FakeRhi(const FakeRhi&) = delete;
  FakeRhi& operator=(const FakeRhi&) = delete;

  void* Instance() const;
  // What the RHI global holds: the instance (default), null, or an instance with another table.
  void SetGlobal(void* instance);
  void* InstanceWithTable(std::uintptr_t vtable);
  ID3D12Device* Device() const;
  ID3D12CommandQueue* Queue() const;
  void* CommandList() const;

  // RHI textures. Ours() is true for a texture this fake made; the counter word is read raw.
  struct Texture {
    ID3D12Resource* resource = nullptr;  // null for a texture the engine made itself
    std::uint32_t count = 0;             // masked counter word
    bool released = false;
    std::uint32_t thread = 0;            // thread that made it
  };
  std::optional<Texture> Describe(const void* texture) const;
  // Textures made from resources that are not released yet.
  std::size_t LiveAliases() const;
  struct Create {
    std::uint32_t format = 0;
    std::uint64_t flags = 0;
    std::vector<std::uint8_t> clearBinding;
    ID3D12Resource* resource = nullptr;
    void* texture = nullptr;
  };
  std::vector<Create> Creates() const;
  // The next create answers null.
  void FailNextCreate();
  struct Update {
    void* reference = nullptr;
    void* texture = nullptr;
    std::uint32_t thread = 0;
  };
  std::vector<Update> Updates() const;

  // An FTexture2DResource (vtable word, own RHI texture at 0x10 holding one reference, texture
  // reference at 0x48 pointing at it) and the texture it belongs to: a block with the two resource
  // pointers at 0x110 and 0x118 and platform data {width, height} at 0x1D8.
  struct TextureObject {
    void* texture = nullptr;
    void* resource = nullptr;
    void* ownRhiTexture = nullptr;
    void* reference = nullptr;
  };
  TextureObject MakeTexture(std::int32_t width, std::int32_t height);
  // The same resource and platform data given to a texture object the engine made elsewhere (the
  // image import's UpdateResource): `texture` must span the platform-data offset.
  TextureObject GiveResource(void* texture, std::int32_t width, std::int32_t height);
  // The texture a reference points at now.
  void* Referenced(const void* reference) const;

  struct PresentCall {
    void* viewport = nullptr;
    std::int32_t syncInterval = 0;
    std::uint32_t thread = 0;
  };
  std::vector<PresentCall> Presents() const;

  // Released textures whose counter changed after release (each also reported as a violation).
  std::vector<std::string> Verify() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// The engine's render thread: each present calls the image's viewport-present function with the
// viewport and a sync interval.
class RenderThread {
 public:
  RenderThread(GameImageBuilder& image, void* viewport, std::int32_t syncInterval = 1);
  ~RenderThread();
  void Present(int n = 1) { runner_.RunFrames(n); }
  void FreeRun(int hz) { runner_.FreeRun(hz); }
  void Stop() { runner_.Stop(); }
  std::uint32_t ThreadId() const { return runner_.ThreadId(); }

 private:
  KsrThread runner_;
};

}  // namespace hly::test
