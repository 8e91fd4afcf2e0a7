// UE4SS output stand-in: the loader's default output devices. Devices with a level receive it; plain
// devices receive the text alone. The caller adds the line feed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "hly/platform.h"

#define STR(x) HLY_W(x)

namespace RC {

using CharType = hly_wchar;
using StringType = std::basic_string<CharType>;
using StringViewType = std::basic_string_view<CharType>;

namespace LogLevel {
enum LogLevel : std::int32_t { Default = 0, Normal = 1, Verbose = 2, Warning = 3, Error = 4 };
}

namespace Output {

class HLY_STANDIN_API OutputDevice {
 public:
  virtual ~OutputDevice();
  virtual bool has_optional_arg() const { return false; }
  virtual void receive(StringViewType text) const = 0;
  virtual void receive_with_optional_arg(StringViewType text, std::int32_t level) const;
};

namespace DefaultTargets {
// The default device list; callers hold no lock, so devices must be callable from any thread.
HLY_STANDIN_API std::vector<std::unique_ptr<OutputDevice>>& get_default_devices_ref();
}  // namespace DefaultTargets

namespace detail {
HLY_STANDIN_API void SendToDefaultDevices(StringViewType text, std::int32_t level);
}  // namespace detail

// Sends one text, as it stands, to every default device in list order; the level reaches the
// devices that take one.
template <class OptionalArg>
  requires std::is_enum_v<OptionalArg>
void send(StringViewType content, OptionalArg optional_arg) {
  detail::SendToDefaultDevices(content, static_cast<std::int32_t>(optional_arg));
}

}  // namespace Output
}  // namespace RC
