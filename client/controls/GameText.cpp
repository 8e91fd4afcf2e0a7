#include "client/controls/GameText.h"

#include <Windows.h>

#include <Unreal/Core/HAL/UnrealMemory.hpp>

#include <atomic>
#include <cstring>
#include <stdexcept>

#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameModule.h"
#include "client/engine/game/GameOffsets.h"
#include "hly/platform.h"

namespace Keel::Control {

namespace {

// The engine's string: {characters, count with the terminating zero, capacity}.
struct TextKeyString {
  hly_wchar* Data;
  std::int32_t Count;
  std::int32_t Capacity;
};
static_assert(sizeof(TextKeyString) == 16);

// A text: its data object, the shared reference's controller, flags.
struct LookedUpText {
  void* Data;
  void* Controller;
  std::uint32_t Flags;
  std::uint32_t Padding;
};
static_assert(sizeof(LookedUpText) == 24);

// The text data's display string (virtual slot 2); the controller's thread-safe counts after its
// table, with the destruction of the object (slot 0) and of the controller itself (slot 1, the
// deleting destructor) - assumption: the engine's shared-pointer controller layout.
constexpr std::size_t kDisplayStringSlot = 2;
constexpr std::size_t kDestroyObjectSlot = 0;
constexpr std::size_t kDeleteControllerSlot = 1;
constexpr std::size_t kSharedCount = 0x08;
constexpr std::size_t kWeakCount = 0x0C;

void ReleaseTextShare(void* controller) {
  if (controller == nullptr) return;
  auto* bytes = static_cast<std::uint8_t*>(controller);
  std::atomic_ref<std::int32_t> shared(*reinterpret_cast<std::int32_t*>(bytes + kSharedCount));
  if (shared.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  Game::VCall<void>(controller, kDestroyObjectSlot);
  std::atomic_ref<std::int32_t> weak(*reinterpret_cast<std::int32_t*>(bytes + kWeakCount));
  if (weak.fetch_sub(1, std::memory_order_acq_rel) == 1) Game::VCall<void*>(controller, kDeleteControllerSlot, 1u);
}

std::string DisplayTextToUtf8(const hly_wchar* text, int units) {
  const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) throw std::runtime_error("WideCharToMultiByte failed");
  std::string out(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(CP_UTF8, 0, text, units, out.data(), bytes, nullptr, nullptr) != bytes) {
    throw std::runtime_error("WideCharToMultiByte failed");
  }
  return out;
}

}  // namespace

std::string ResolveGameText(const char* key) {
  if (key == nullptr || *key == '\0') return {};
  if (Core::g_GameBase == 0) return key;
  const std::size_t length = std::strlen(key);
  const auto count = static_cast<std::int32_t>(length + 1);
  TextKeyString name{nullptr, count, 0};
  using ReserveFn = void(GAME_CALL*)(TextKeyString*, std::int32_t, std::int32_t);
  reinterpret_cast<ReserveFn>(Core::g_GameBase + Game::Offsets::EngineStringReserve)(&name, count, 0);
  if (name.Data == nullptr) return key;
  for (std::size_t i = 0; i < length; ++i) name.Data[i] = static_cast<hly_wchar>(static_cast<unsigned char>(key[i]));
  name.Data[length] = 0;
  name.Count = count;

  LookedUpText text{};
  using LookupFn = void*(GAME_CALL*)(LookedUpText*, TextKeyString*, void*, void*);
  reinterpret_cast<LookupFn>(Core::g_GameBase + Game::Offsets::LocalizedTextLookup)(&text, &name, nullptr, nullptr);
  RC::Unreal::FMemory::Free(name.Data);
  // The text's share is given back however the conversion ends.
  struct Share {
    void* controller;
    ~Share() { ReleaseTextShare(controller); }
  } share{text.Controller};
  if (text.Data == nullptr) return key;
  const auto* display = Game::VCall<const TextKeyString*>(text.Data, kDisplayStringSlot);
  if (display == nullptr || display->Data == nullptr || display->Count <= 1 || display->Data[0] == 0) return {};
  int units = 0;
  while (units < display->Count - 1 && display->Data[units] != 0) ++units;
  return DisplayTextToUtf8(display->Data, units);
}

}  // namespace Keel::Control
