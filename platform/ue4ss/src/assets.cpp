// The asset registry stand-in: a table of loadable object paths.
#include <Unreal/UAssetRegistryHelpers.hpp>

#include <map>

#include "hly/standin/ue4ss.h"

namespace hly::standin::ue {

namespace {
struct Asset {
  std::function<U::UObject*()> load;
  // When false, GetAssetByObjectPath returns empty data for the path, but GetAsset ignores this
  // flag and still loads it.
  bool inRegistry = true;
  U::UObject* loaded = nullptr;
};
struct Assets {
  std::map<std::u16string, Asset> byPath;
  bool available = true;
  U::UAssetRegistry registry;  // never in the object array: only its address is handed out
};
// Allocated once and never freed, so the table stays usable while other statics are being
// destroyed.
Assets& A() {
  static Assets* a = new Assets;
  return *a;
}
}  // namespace

// Registering a path again replaces the whole entry, cached object included, so the next GetAsset
// runs the new loader.
void AddLoadableAsset(const std::u16string& objectPath, std::function<U::UObject*()> load, bool inRegistry) {
  A().byPath[objectPath] = Asset{std::move(load), inRegistry, nullptr};
}

void SetAssetRegistryAvailable(bool available) { A().available = available; }

void ResetAssets() {
  A().byPath.clear();
  A().available = true;
}

}  // namespace hly::standin::ue

namespace RC::Unreal {

using hly::standin::ue::A;

FAssetData UAssetRegistry::GetAssetByObjectPath(FName objectPath, bool) {
  const std::u16string path = objectPath.ToString();
  auto it = A().byPath.find(path);
  if (it == A().byPath.end() || !it->second.inRegistry) return {};
  // Splits at the last dot: /Game/Maps.Town gives package /Game/Maps and asset Town. Without a
  // dot, npos + 1 wraps to 0 and both names become the whole path.
  const std::size_t dot = path.rfind(u'.');
  return {objectPath, FName(path.substr(0, dot).c_str()), FName(path.substr(dot + 1).c_str())};
}

UAssetRegistry* UAssetRegistryHelpers::GetAssetRegistry() { return A().available ? &A().registry : nullptr; }

UObject* UAssetRegistryHelpers::GetAsset(const FAssetData& asset) {
  const std::u16string path = Version::IsAtLeast(5, 1)
                                  ? asset.PackageName.ToString() + u"." + asset.AssetName.ToString()
                                  : asset.ObjectPath.ToString();
  auto it = A().byPath.find(path);
  if (it == A().byPath.end()) return nullptr;
  // The loader runs on first use and again once the cached object is no longer real. A null result
  // is not remembered, so the next call tries again.
  if (it->second.loaded == nullptr || !it->second.loaded->IsReal()) it->second.loaded = it->second.load();
  return it->second.loaded;
}

}  // namespace RC::Unreal
