// FText as the engine lays it out (a shared reference to its text data, then flags: 24 bytes). A
// zero-filled FText, as in a new map entry, holds no text data and reads as empty.
#pragma once

#include <hly/standin/unreal_core.hpp>

namespace RC::Unreal {

class ITextData;

class HLY_STANDIN_API FText {
 public:
  FText() = default;
  explicit FText(StringViewType text);
  FText(const FText& other);
  FText& operator=(const FText& other);
  ~FText();

  StringType ToString() const;
  bool IsEmpty() const;

  // Public as in the SDK: a zero-filled FText (a new map entry's) has no text data.
  ITextData* Data = nullptr;
  void* SharedRefCollector = nullptr;  // its reference count
  uint32 Flags = 0;
  uint32 Unk = 0;

 private:
  void Release();
};
static_assert(sizeof(FText) == 24);

}  // namespace RC::Unreal
