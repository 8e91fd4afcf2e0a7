#pragma once
#include <Unreal/Core.hpp>
