// Text conversions. Wide text is hly_wchar (UTF-16); log lines are composed in UTF-8 and converted
// once, at the output device. No conversion is implicit.
#pragma once

#include <string>
#include <string_view>

#include "hly/platform.h"

namespace hly {

using WString = std::basic_string<hly_wchar>;
using WStringView = std::basic_string_view<hly_wchar>;

// Invalid sequences become U+FFFD.
WString Utf8ToUtf16(std::string_view utf8);
std::string Utf16ToUtf8(WStringView utf16);
// Each byte becomes one unit (texts documented as widened byte by byte).
WString WidenBytes(std::string_view bytes);
// The low byte of each unit (names documented as narrowed).
std::string NarrowLowBytes(WStringView text);

// fmt refuses wide arguments in narrow text: wide names enter log lines through this.
inline std::string U8(WStringView text) { return Utf16ToUtf8(text); }

// The stand-ins' test controls speak char16_t on every platform, the interfaces they stand for
// hly_wchar (wchar_t on Windows): the same UTF-16 units, copied across.
inline WString FromU16(std::u16string_view text) { return WString(text.begin(), text.end()); }
inline std::u16string ToU16(WStringView text) { return std::u16string(text.begin(), text.end()); }
#if defined(_WIN32)
inline std::string Utf16ToUtf8(std::u16string_view utf16) {
  return Utf16ToUtf8(WStringView(reinterpret_cast<const hly_wchar*>(utf16.data()), utf16.size()));
}
#endif

}  // namespace hly

