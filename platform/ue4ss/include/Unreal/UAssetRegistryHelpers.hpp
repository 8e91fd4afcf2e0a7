#pragma once
#include <Unreal/AssetRegistry.hpp>
