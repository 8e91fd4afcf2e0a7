// Names the plug-in writes for the game in bypass form ("##" and escaped ASCII) are shown as they
// stand instead of being looked up as localization keys.
#pragma once

#include <string>
#include <string_view>

#include "hly/text.h"

namespace Keel::Hooks {

class LocalizationBypassHook {
 public:
  // "##" then the text with each backslash doubled and each non-ASCII character as "\uXXXX"
  // (UTF-16 units, upper-case digits). A byte that starts no valid UTF-8 sequence becomes U+FFFD
  // with an error line naming its position.
  static std::string MakeBypassText(std::string_view utf8);
  // The same form without the leading "##", for a caller whose text gets the marker elsewhere (the
  // HUD job adds it).
  static std::string Escape(std::string_view utf8);

  // Whether the lookup shows `text` (count includes the terminating zero) literally.
  static bool IsBypassText(const hly_wchar* text, int count);
  // The characters after "##": "\uXXXX" (either case) becomes that unit, "\\" one backslash;
  // malformed escapes stay as written.
  static hly::WString Decode(hly::WStringView escaped);
};

}  // namespace Keel::Hooks
