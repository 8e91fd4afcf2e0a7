// Loads a game asset from its object path ("Package.Asset") through the asset registry: asking the
// registry first, or building the asset description directly. Game thread only.
#pragma once

#include <Unreal/UObject.hpp>

namespace Keel::Control::AssetLoading {

struct AssetLoadResult {
  RC::Unreal::UObject* Object = nullptr;
  bool Found = false;
  bool Loaded = false;
};

AssetLoadResult load_asset_by_object_path(const RC::CharType* path);
AssetLoadResult LoadAssetDirectByObjectPath(const RC::CharType* path);

}  // namespace Keel::Control::AssetLoading
