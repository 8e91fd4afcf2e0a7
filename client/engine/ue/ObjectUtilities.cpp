#include "client/engine/ue/ObjectUtilities.h"

#include <Windows.h>

#include <cstring>

#include "hly/text.h"

#include "client/core/Log.h"
#include "client/core/Pending.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"

namespace Keel::Control {

namespace {

const Core::PendingRow& kAssetLoading =
    HLY_PENDING(controls, "asset loading (load_asset_by_object_path, LoadAssetDirectByObjectPath)");

constexpr std::int32_t kChunkItems = 65536;
constexpr std::size_t kItemSize = 24;
constexpr std::size_t kIndexAt = 0xC;
constexpr std::size_t kFlagByteAt = 0xB;
constexpr std::uint8_t kPendingKillOrGarbage = 0x20 | 0x40;

bool HeldByTheArray(const RC::Unreal::UObject* object) noexcept {
  std::int32_t index = 0;
  SIZE_T copied = 0;
  const auto* at = reinterpret_cast<const std::uint8_t*>(object) + kIndexAt;
  if (!ReadProcessMemory(GetCurrentProcess(), at, &index, sizeof index, &copied) || copied != sizeof index) return false;
  const std::int32_t count = *Game::GameGlobal<std::int32_t>(Game::Offsets::ObjectArrayNumElements);
  if (index < 0 || index >= count) return false;
  auto* const* chunks = *Game::GameGlobal<std::uint8_t**>(Game::Offsets::ObjectArrayChunks);
  if (chunks == nullptr) return false;
  const std::uint8_t* chunk = chunks[index / kChunkItems];
  if (chunk == nullptr) return false;
  const void* held;
  std::memcpy(&held, chunk + static_cast<std::size_t>(index % kChunkItems) * kItemSize, sizeof held);
  return held == object;
}

}  // namespace

bool IsLiveObject(const RC::Unreal::UObject* object) noexcept {
  if (object == nullptr || !HeldByTheArray(object)) return false;
  const std::uint8_t flags = reinterpret_cast<const std::uint8_t*>(object)[kFlagByteAt];
  return (flags & kPendingKillOrGarbage) == 0;
}

bool IsRegisteredObject(const RC::Unreal::UObject* object) noexcept { return HeldByTheArray(object); }

RC::Unreal::UObject* ObjectLookup::Find(RC::StringViewType path) {
  if (path.empty()) return nullptr;
  const RC::StringType text(path);
  if (RC::Unreal::UObject* found = RC::Unreal::UObjectGlobals::FindObject(nullptr, nullptr, text.c_str(), false)) {
    return found;
  }
  const std::string printable = hly::U8(text);
  Core::Log(Core::kLogWarning, "[ObjectLookup] Trying to load asset: {}", printable);
  // Both loaders come with the asset-loading work; until then nothing loads.
  Core::ReachPending(kAssetLoading);
  Core::Log(Core::kLogWarning, "[ObjectLookup] Failed to load asset: {}", printable);
  Core::Log(Core::kLogWarning, "[ObjectLookup] Could not resolve path: {}", printable);
  return nullptr;
}

RC::StringType GetObjectNameOrNull(const RC::Unreal::UObject* object) {
  if (object == nullptr) return RC::StringType(u"<null>");
  return object->GetName();
}

RC::StringType GetObjectPathName(const RC::Unreal::UObject* object) {
  if (object == nullptr) return {};
  return object->GetPathName();
}

}  // namespace Keel::Control
