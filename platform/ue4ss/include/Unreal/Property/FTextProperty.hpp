#pragma once
#include <hly/standin/unreal_core.hpp>
