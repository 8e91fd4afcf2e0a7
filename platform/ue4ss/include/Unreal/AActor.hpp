#pragma once
// Actors are plain objects here: what the plug-in does with them goes through reflection.
#include <hly/standin/unreal_core.hpp>

namespace RC::Unreal {

class HLY_STANDIN_API AActor : public UObject {};

}  // namespace RC::Unreal
