// UE4SS stand-in: the input handler's types. A binding's modifier list has one entry per modifier
// value the loader knows; unused entries hold MOD_KEY_START_OF_ENUM.
#pragma once

#include <array>
#include <functional>

#include <Input/KeyDef.hpp>

namespace RC::Input {

using EventCallbackCallable = std::function<void()>;
using ModifierKeyArray = std::array<Input::ModifierKey, max_modifier_keys>;

class Handler {
 public:
  using ModifierKeyArray = Input::ModifierKeyArray;
};

}  // namespace RC::Input
