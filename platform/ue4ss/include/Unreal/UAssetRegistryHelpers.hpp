// UE4SS stand-in: the asset registry. Assets are a table of loadable object paths the test sets
// (hly/standin/ue4ss.h); loading one builds its object on first use.
#pragma once

#include <Unreal/Core.hpp>

namespace RC::Unreal {

// Only the fields the plug-in reads and writes (assumption: the engine's struct has more).
struct FAssetData {
  FName ObjectPath;   // engine 5.0 and earlier
  FName PackageName;
  FName AssetName;
};

class HLY_STANDIN_API UAssetRegistry : public UObject {
 public:
  // An empty asset data (every name none) when the path is not registered.
  FAssetData GetAssetByObjectPath(FName objectPath, bool includeOnlyOnDiskAssets = false);
};

struct HLY_STANDIN_API UAssetRegistryHelpers {
  // Null while the test has made the registry unavailable.
  static UAssetRegistry* GetAssetRegistry();
  // Loads the asset the data names (by object path before 5.1, by package and asset name from 5.1).
  static UObject* GetAsset(const FAssetData& asset);
};

}  // namespace RC::Unreal
