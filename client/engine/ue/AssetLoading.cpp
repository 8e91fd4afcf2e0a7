/*
 * Turns an object path into a loaded object in two ways that share one result type. The first asks
 * the asset registry for the asset's description and loads from that, so it can tell an unknown
 * path from a failed load. The second fills in the description itself and goes straight to the
 * load. Both branch on engine 5.1, where the description changed from one object path to separate
 * package and asset names.
 */
#include "client/engine/ue/AssetLoading.h"

#include <Unreal/FAssetData.hpp>
#include <Unreal/Property/FInterfaceProperty.hpp>
#include <Unreal/UAssetRegistry.hpp>
#include <Unreal/UAssetRegistryHelpers.hpp>
#include <Unreal/UnrealVersion.hpp>

#include "client/core/Log.h"
#include "hly/text.h"

namespace Keel::Control::AssetLoading {

using Core::kLogDefault;
using Core::kLogError;
using Core::kLogWarning;
using Core::Log;
using RC::Unreal::FAssetData;
using RC::Unreal::FName;
using RC::Unreal::Version;

namespace {
std::string FullNameOrNull(const RC::Unreal::UObject* object) {
  return object != nullptr ? hly::U8(object->GetFullName()) : std::string("<null>");
}
}  // namespace

AssetLoadResult load_asset_by_object_path(const RC::CharType* path) {
  AssetLoadResult result;
  if (path == nullptr || *path == 0) {
    Log(kLogError, "[ASSET] load_asset_by_object_path: empty path");
    return result;
  }
  const FName name(path, RC::Unreal::FNAME_Add);
  // The helpers answer the registry as a script interface; its object is the registry.
  auto* registry =
      static_cast<RC::Unreal::UAssetRegistry*>(RC::Unreal::UAssetRegistryHelpers::GetAssetRegistry().ObjectPointer);
  if (registry == nullptr) {
    Log(kLogError, "[ASSET] AssetRegistry was nullptr");
    return result;
  }
  // The false lets the registry also answer with assets that exist only in memory, not just those
  // on disk.
  FAssetData data = registry->GetAssetByObjectPath(name, false);
  // A miss comes back as an empty description, not as an error, so the names inside it decide.
  // Before 5.1 either name is enough; from 5.1 on only the package name is looked at.
  const bool exists = Version::IsAtLeast(5, 1) ? data.PackageName() != RC::Unreal::NAME_None
                                               : (data.ObjectPath() != RC::Unreal::NAME_None ||
                                                  data.PackageName() != RC::Unreal::NAME_None);
  const std::string text = hly::U8(path);
  if (!exists) {
    Log(kLogWarning, "[ASSET] Asset not found in registry: {}", text);
    return result;
  }
  // Set before the load, so Found with a null Object means the registry knows the asset but could
  // not load it.
  result.Found = true;
  result.Object = RC::Unreal::UAssetRegistryHelpers::GetAsset(data);
  result.Loaded = result.Object != nullptr;
  Log(kLogDefault, "[ASSET] {} | found={} loaded={} | obj={}", text, "true", result.Loaded ? "true" : "false",
      FullNameOrNull(result.Object));
  return result;
}

AssetLoadResult LoadAssetDirectByObjectPath(const RC::CharType* path) {
  AssetLoadResult result;
  if (path == nullptr || *path == 0) {
    Log(kLogError, "[ASSET] LoadAssetDirectByObjectPath: empty path");
    return result;
  }
  const RC::StringType whole(path);
  const std::string text = hly::U8(whole);
  FAssetData data{};
  if (Version::IsBelow(5, 1)) {
    data.SetObjectPath(FName(whole.c_str(), RC::Unreal::FNAME_Add));
  } else {
    // Splits at the last dot: "/Game/Props/Crate.Crate" gives the package "/Game/Props/Crate" and
    // the asset "Crate". A path with no dot, or with nothing before or after it, is refused
    // because one of the names would be empty.
    const std::size_t dot = whole.rfind(HLY_W('.'));
    if (dot == RC::StringType::npos || dot == 0 || dot + 1 == whole.size()) {
      Log(kLogError, "[ASSET] LoadAssetDirectByObjectPath: '{}' is not a 'Package.Asset' object path", text);
      return result;
    }
    data.SetPackageName(FName(whole.substr(0, dot).c_str(), RC::Unreal::FNAME_Add));
    data.SetAssetName(FName(whole.substr(dot + 1).c_str(), RC::Unreal::FNAME_Add));
  }
  result.Object = RC::Unreal::UAssetRegistryHelpers::GetAsset(data);
  // The registry is not asked, so a successful load is the only proof that the asset exists, and
  // both flags carry the same value.
  result.Found = result.Loaded = result.Object != nullptr;
  Log(kLogDefault, "[ASSET] LoadAssetDirectByObjectPath {} | loaded={} | obj={}", text,
      result.Loaded ? "true" : "false", FullNameOrNull(result.Object));
  return result;
}

}  // namespace Keel::Control::AssetLoading
