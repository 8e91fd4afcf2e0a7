// FText and the asset registry.
#include <hly/standin/unreal_asset_registry.hpp>
#include <Unreal/FText.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <new>

#include "hly/standin/ue4ss.h"
#include "hly/standin/violations.h"
#include "hly/text.h"

namespace RC::Unreal {

namespace {
// One FMemory block per text: the reference count, then the text.
struct TextBlock {
  // Starts at one for the FText that made the block. Each copy adds one and each Release takes one
  // away, so the block lives exactly as long as some FText still points at it.
  std::atomic<int32> references{1};
  FString text;
};
TextBlock* BlockOf(void* controller) { return static_cast<TextBlock*>(controller); }
}  // namespace

FText::FText(StringViewType text) {
  // The block comes from FMemory and is filled by placement new, so it must be ended the way
  // Release does it, with an explicit destructor call and then FMemory::Free, not with delete.
  void* memory = FMemory::Malloc(sizeof(TextBlock), alignof(TextBlock));
  // A view need not end in a null character, so it is copied into a string before c_str() is used.
  // Text after an embedded null is lost.
  const StringType copy(text);
  auto* block = new (memory) TextBlock{};
  block->text = FString(copy.c_str());
  SharedRefCollector = block;
  // Data points at the FString inside the block, which is why ToString and IsEmpty can cast it
  // back. It is valid only while this text holds its reference.
  Data = reinterpret_cast<ITextData*>(&block->text);
}

FText::FText(const FText& other) : Data(other.Data), SharedRefCollector(other.SharedRefCollector), Flags(other.Flags), Unk(other.Unk) {
  if (SharedRefCollector != nullptr) BlockOf(SharedRefCollector)->references.fetch_add(1);
}

FText& FText::operator=(const FText& other) {
  if (this == &other) return *this;
  // The new reference is taken before the old one is dropped. Two texts sharing a block go from 2
  // to 3 and back to 2, so the count cannot touch zero on the way.
  if (other.SharedRefCollector != nullptr) BlockOf(other.SharedRefCollector)->references.fetch_add(1);
  Release();
  Data = other.Data, SharedRefCollector = other.SharedRefCollector, Flags = other.Flags, Unk = other.Unk;
  return *this;
}

FText::~FText() { Release(); }

void FText::Release() {
  if (SharedRefCollector == nullptr) return;
  TextBlock* block = BlockOf(SharedRefCollector);
  // fetch_sub returns the count from before the subtraction, so 1 means this was the last
  // reference.
  if (block->references.fetch_sub(1) == 1) {
    block->~TextBlock();
    FMemory::Free(block);
  }
  // With both pointers cleared a second Release does nothing, and the text reads as empty.
  Data = nullptr;
  SharedRefCollector = nullptr;
}

StringType FText::ToString() const { return Data != nullptr ? StringType(reinterpret_cast<const FString*>(Data)->GetCharArray()) : StringType(); }
bool FText::IsEmpty() const { return Data == nullptr || reinterpret_cast<const FString*>(Data)->Len() == 0; }

}  // namespace RC::Unreal

namespace hly::standin::ue {

namespace {
struct Asset {
  AssetLoader load;
  bool inRegistry = true;
};
struct AssetState {
  std::mutex lock;
  bool available = true;
  std::map<std::u16string, Asset> assets;  // by object path
  std::vector<std::u16string> loads;
};
AssetState& A() {
  // Made on first use and not destroyed, so it stays usable while other statics are torn down at
  // exit.
  static AssetState* s = new AssetState;
  return *s;
}
RC::Unreal::UAssetRegistry g_registry;

// "Package.Asset" split at the last dot; false when there is none in the middle.
bool Split(const std::u16string& path, std::u16string* package, std::u16string* asset) {
  // "A.B.C" gives package "A.B" and asset "C". ".C" and "A." are refused, and then the outputs are
  // left untouched.
  const std::size_t dot = path.rfind(u'.');
  if (dot == std::u16string::npos || dot == 0 || dot + 1 == path.size()) return false;
  *package = path.substr(0, dot);
  *asset = path.substr(dot + 1);
  return true;
}
}  // namespace

void SetAssetRegistryAvailable(bool available) {
  std::lock_guard lock(A().lock);
  A().available = available;
}

void AddAsset(const std::u16string& objectPath, AssetLoader load, bool inRegistry) {
  // The engine's name table holds the names of every asset it can load.
  std::u16string package, asset;
  if (Split(objectPath, &package, &asset)) {
    RC::Unreal::FName(hly::FromU16(package).c_str(), RC::Unreal::FNAME_Add);
    RC::Unreal::FName(hly::FromU16(asset).c_str(), RC::Unreal::FNAME_Add);
  }
  RC::Unreal::FName(hly::FromU16(objectPath).c_str(), RC::Unreal::FNAME_Add);
  std::lock_guard lock(A().lock);
  // Adding the same path again replaces the earlier loader and registry flag.
  A().assets[objectPath] = Asset{std::move(load), inRegistry};
}

std::vector<std::u16string> AssetLoads() {
  std::lock_guard lock(A().lock);
  return A().loads;
}

void ResetAssets() {
  std::lock_guard lock(A().lock);
  A().available = true;
  A().assets.clear();
  A().loads.clear();
}

}  // namespace hly::standin::ue

namespace RC::Unreal {

using namespace hly::standin::ue;

FAssetData UAssetRegistry::GetAssetByObjectPath(const FName objectPath, bool) {
  const std::u16string path = hly::ToU16(objectPath.ToString());
  FAssetData data;
  {
    std::lock_guard lock(A().lock);
    auto it = A().assets.find(path);
    // An asset added with inRegistry false looks the same here as an unknown path, yet GetAsset
    // can still load it.
    if (it == A().assets.end() || !it->second.inRegistry) return data;
  }
  std::u16string package, asset;
  if (!Split(path, &package, &asset)) return data;
  data.SetPackageName(FName(hly::FromU16(package).c_str(), FNAME_Add));
  data.SetAssetName(FName(hly::FromU16(asset).c_str(), FNAME_Add));
  if (Version::IsBelow(5, 1)) data.SetObjectPath(objectPath);
  return data;
}

FScriptInterface UAssetRegistryHelpers::GetAssetRegistry() {
  std::lock_guard lock(A().lock);
  return FScriptInterface{A().available ? &g_registry : nullptr, nullptr};
}

UObject* UAssetRegistryHelpers::GetAsset(FAssetData& data) {
  // Only the fields the running engine version has name the asset.
  std::u16string path;
  if (Version::IsBelow(5, 1)) {
    if (data.ObjectPath() != NAME_None) path = hly::ToU16(data.ObjectPath().ToString());
  } else if (data.PackageName() != NAME_None && data.AssetName() != NAME_None) {
    path = hly::ToU16(data.PackageName().ToString() + STR(".") + data.AssetName().ToString());
  }
  if (path.empty()) return nullptr;
  if (!OnGameThread()) hly::standin::ReportViolation("UE4SS: asset " + hly::Utf16ToUtf8(hly::FromU16(path)) + " loaded off the game thread");
  // An object that already exists is returned without running its loader, and the call is not
  // added to the recorded loads.
  if (UObject* loaded = UObjectGlobals::StaticFindObject(nullptr, nullptr, hly::FromU16(path).c_str())) return loaded;
  AssetLoader load;
  {
    std::lock_guard lock(A().lock);
    auto it = A().assets.find(path);
    if (it == A().assets.end()) return nullptr;
    // The loader is copied out and run after the lock is released. The mutex is not recursive, so
    // a loader that called AddAsset under the lock would deadlock.
    load = it->second.load;
    A().loads.push_back(path);
  }
  // The load was recorded above even if there is no loader or it returns null.
  return load ? load() : nullptr;
}

}  // namespace RC::Unreal
