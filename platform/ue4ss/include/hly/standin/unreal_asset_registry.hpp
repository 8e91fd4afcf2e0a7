// The asset registry as the client reaches it: the registry interface answers asset data for an
// object path; the helpers load an asset from its data. Which FAssetData fields carry the path
// depends on the engine version: up to 5.0 the object path (and the package name), from 5.1 the
// package and asset names only. The data is reached through accessors, as the SDK abstracts the
// layouts of the engine versions.
#pragma once

#include <hly/standin/unreal_core.hpp>

namespace RC::Unreal {

// A script interface value: the object and its interface's address.
class FScriptInterface {
 public:
  UObject* ObjectPointer{};
  void* InterfacePointer{};
};

struct HLY_STANDIN_API FAssetData {
  FName ObjectPath() { return objectPath_; }  // up to 5.0
  FName PackageName() { return packageName_; }
  FName PackagePath() { return packagePath_; }
  FName AssetName() { return assetName_; }
  void SetObjectPath(FName name) { objectPath_ = name; }
  void SetPackageName(FName name) { packageName_ = name; }
  void SetPackagePath(FName name) { packagePath_ = name; }
  void SetAssetName(FName name) { assetName_ = name; }

 private:
  FName objectPath_;
  FName packageName_;
  FName packagePath_;
  FName assetName_;
};

class HLY_STANDIN_API UAssetRegistry : public UObject {
 public:
  // Empty asset data when the registry does not know the path.
  FAssetData GetAssetByObjectPath(const FName ObjectPath, bool bIncludeOnlyOnDiskAssets = false);
};

class HLY_STANDIN_API UAssetRegistryHelpers : public UObject {
 public:
  // The registry's object is null while the registry is unavailable.
  static FScriptInterface GetAssetRegistry();
  // The object in memory, else loaded (game thread); null when nothing can be loaded.
  static UObject* GetAsset(FAssetData& InAssetData);
};

}  // namespace RC::Unreal
