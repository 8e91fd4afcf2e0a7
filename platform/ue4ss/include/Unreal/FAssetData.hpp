#pragma once
#include <hly/standin/unreal_asset_registry.hpp>
