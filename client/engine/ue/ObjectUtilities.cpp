#include "client/engine/ue/ObjectUtilities.h"

#include <Unreal/UnrealVersion.hpp>

#include <Windows.h>

#include <cstring>
#include <memory>
#include <unordered_map>

#include "hly/text.h"

#include "client/core/Log.h"
#include "client/engine/ue/AssetLoading.h"
#include "client/ecs/NativeText.h"
#include "client/engine/game/GameAccess.h"
#include "client/engine/game/GameOffsets.h"

namespace Keel::Control {

namespace {

constexpr std::int32_t kChunkItems = 65536;
constexpr std::size_t kItemSize = 24;
constexpr std::size_t kIndexAt = 0xC;
constexpr std::size_t kFlagByteAt = 0xB;
constexpr std::uint8_t kPendingKillOrGarbage = 0x20 | 0x40;

bool HeldAt(const RC::Unreal::UObject* object, std::int32_t index) noexcept {
  if (Core::g_GameBase == 0) return false;  // no game module: no object array to hold anything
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

// The slot each object was last found in, per thread: four ways per set, the latest hit first, and
// the set taken from every bit of the address, so objects an allocator lays out at a regular stride
// (a hundred pawns, say) do not keep evicting each other. While the array still holds the object at
// that slot its memory is the engine's live object, so its index is read directly; only an object not
// found where it was costs the guarded read. Four ways keep a sync pass over a few hundred objects
// from overflowing a set (with two, about a dozen sets a pass did, each miss a guarded read).
struct KnownSlot {
  const RC::Unreal::UObject* Object;
  std::int32_t Index;
};
constexpr unsigned kKnownSetBits = 9;
constexpr int kKnownWays = 4;
thread_local KnownSlot t_knownSlots[std::size_t{1} << kKnownSetBits][kKnownWays];

KnownSlot* KnownSetOf(const RC::Unreal::UObject* object) noexcept {
  const auto address = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object));
  return t_knownSlots[(address * 0x9E3779B97F4A7C15ull) >> (64 - kKnownSetBits)];
}

bool HeldByTheArray(const RC::Unreal::UObject* object) noexcept {
  KnownSlot* const set = KnownSetOf(object);
  for (int way = 0; way < kKnownWays; ++way) {
    const KnownSlot known = set[way];
    if (known.Object != object || !HeldAt(object, known.Index)) continue;
    std::int32_t index;
    std::memcpy(&index, reinterpret_cast<const std::uint8_t*>(object) + kIndexAt, sizeof index);
    if (index != known.Index) continue;
    for (int w = way; w > 0; --w) set[w] = set[w - 1];
    set[0] = known;
    return true;
  }
  std::int32_t index = 0;
  SIZE_T copied = 0;
  const auto* at = reinterpret_cast<const std::uint8_t*>(object) + kIndexAt;
  if (!ReadProcessMemory(GetCurrentProcess(), at, &index, sizeof index, &copied) || copied != sizeof index) return false;
  if (!HeldAt(object, index)) return false;
  // Into the front: the way that held this object (stale now) or else the oldest makes room.
  int from = kKnownWays - 1;
  for (int way = 0; way < kKnownWays - 1; ++way) {
    if (set[way].Object == object) {
      from = way;
      break;
    }
  }
  for (int w = from; w > 0; --w) set[w] = set[w - 1];
  set[0] = {object, index};
  return true;
}

}  // namespace

bool IsLivePinnedObject(const RC::Unreal::UObject* object) noexcept {
  if (object == nullptr) return false;
  std::int32_t index = 0;
  std::memcpy(&index, reinterpret_cast<const std::uint8_t*>(object) + kIndexAt, sizeof index);
  if (!HeldAt(object, index)) return false;
  const std::uint8_t flags = reinterpret_cast<const std::uint8_t*>(object)[kFlagByteAt];
  return (flags & kPendingKillOrGarbage) == 0;
}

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
  const auto registered = AssetLoading::load_asset_by_object_path(text.c_str());
  if (registered.Found && registered.Loaded && registered.Object != nullptr) return registered.Object;
  const auto direct = AssetLoading::LoadAssetDirectByObjectPath(text.c_str());
  if (direct.Loaded && direct.Object != nullptr) return direct.Object;
  Core::Log(Core::kLogWarning, "[ObjectLookup] Failed to load asset: {}", printable);
  Core::Log(Core::kLogWarning, "[ObjectLookup] Could not resolve path: {}", printable);
  return nullptr;
}

namespace {
using Quenby::Native::Container::NativeString256;

RC::StringType Utf16Text(const NativeString256& record) {
  RC::StringType wide(record.length / 2, HLY_W('\0'));
  std::memcpy(wide.data(), record.payload, wide.size() * 2);
  return wide;
}

struct RecordHash {
  std::size_t operator()(const NativeString256& s) const noexcept {
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(&s);
    std::uint32_t h = bytes[0];
    for (std::size_t i = 0; i < bytes[0] && i + 2 < sizeof(NativeString256); ++i) h = (h * 397u) ^ bytes[2 + i];
    return h;
  }
};
struct RecordEqual {
  bool operator()(const NativeString256& a, const NativeString256& b) const noexcept {
    return std::memcmp(&a, &b, sizeof a) == 0;
  }
};
}  // namespace

const NativeString256* CachedFNameToString(std::uint32_t comparisonIndex) {
  // Nodes of an unordered map keep their addresses: callers hold the pointers for the process.
  static std::unordered_map<std::uint32_t, NativeString256> cache;
  if (auto it = cache.find(comparisonIndex); it != cache.end()) return &it->second;
  const RC::StringType text = RC::Unreal::FName(comparisonIndex, 0).ToString();
  const NativeString256 record = Hly::ECS::WideNativeString256(text);
  return &cache.emplace(comparisonIndex, record).first->second;
}

const std::uint32_t* CachedStringToFName(const NativeString256& text) {
  static std::unordered_map<NativeString256, std::uint32_t, RecordHash, RecordEqual> cache;
  if (auto it = cache.find(text); it != cache.end()) return &it->second;
  const RC::StringType wide = Utf16Text(text);
  const RC::Unreal::FName name(wide.c_str(), RC::Unreal::FNAME_Add);
  return &cache.emplace(text, name.GetComparisonIndex()).first->second;
}

RC::Unreal::UObject* ObjectLookup::ResolveNative(const NativeString256& path) { return Find(Utf16Text(path)); }

Point3f ToPoint3f(const void* vector) {
  if (RC::Unreal::Version::IsBelow(5, 0)) {
    Point3f p;
    std::memcpy(&p, vector, sizeof p);
    return p;
  }
  double d[3];
  std::memcpy(d, vector, sizeof d);
  return {static_cast<float>(d[0]), static_cast<float>(d[1]), static_cast<float>(d[2])};
}

Point2f ToPoint2f(const void* vector) {
  if (RC::Unreal::Version::IsBelow(5, 0)) {
    Point2f p;
    std::memcpy(&p, vector, sizeof p);
    return p;
  }
  double d[2];
  std::memcpy(d, vector, sizeof d);
  return {static_cast<float>(d[0]), static_cast<float>(d[1])};
}

RC::StringType GetObjectNameOrNull(const RC::Unreal::UObject* object) {
  if (object == nullptr) return RC::StringType(HLY_W("<null>"));
  return object->GetName();
}

RC::StringType GetObjectPathName(const RC::Unreal::UObject* object) {
  if (object == nullptr) return {};
  return object->GetPathName();
}

}  // namespace Keel::Control
