// The image a viewport's widget shows until a browser surface is swapped in.
#pragma once

namespace RC::Unreal {
class UObject;
}

namespace Halyard::Cef::Unreal {

// Imports "cef-seed.png" from beside the browser runtime as a texture of the world `worldContext`
// names; null, with an error line, when the file is not there or cannot be read.
RC::Unreal::UObject* ImportSeedTexture(RC::Unreal::UObject* worldContext);

}  // namespace Halyard::Cef::Unreal
