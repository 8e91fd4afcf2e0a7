// The asset registry as the client reaches it: the registry interface answers asset data for an
// object path; the helpers load an asset from its data. Which FAssetData fields carry the path
// depends on the engine version: up to 5.0 the object path (and the package name), from 5.1 the
// package and asset names only.
#pragma once

#include <hly/standin/unreal_core.hpp>

namespace RC::Unreal {

struct FAssetData {
  FName ObjectPath;  // up to 5.0
  FName PackageName;
  FName PackagePath;
  FName AssetName;
};

class HLY_STANDIN_API UAssetRegistry {
 public:
  // Empty asset data when the registry does not know the path.
  FAssetData GetAssetByObjectPath(FName objectPath, bool includeOnlyOnDiskAssets = false) const;
};

class HLY_STANDIN_API UAssetRegistryHelpers {
 public:
  // Null while the registry is unavailable.
  static UAssetRegistry* GetAssetRegistry();
  // The object in memory, else loaded (game thread); null when nothing can be loaded.
  static UObject* GetAsset(const FAssetData& assetData);
};

}  // namespace RC::Unreal
