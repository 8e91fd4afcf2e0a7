// Text into the shared fixed strings, with the plug-in's own length errors: the managed client reads
// these texts in its logs, and they name the capacity, the length and the text.
#pragma once

#include <string_view>

#include "hly/text.h"
#include "native/native_string.hpp"

namespace Hly::ECS {

// UTF-16 (form 1). More than 127 code units throws std::invalid_argument "wide byte sequence is too
// long for NativeString capacity: 254, length: <code units>, sequence: \"<text>\"".
Quenby::Native::Container::NativeString256 WideNativeString256(hly::WStringView text);
// The bytes as they are (form 0). More than 254 bytes throws fmt::format_error "byte sequence is too
// long for NativeString capacity: 254, length: <bytes>, sequence: \"<text>\"".
Quenby::Native::Container::NativeString256 NarrowNativeString256(std::string_view bytes);

}  // namespace Hly::ECS
