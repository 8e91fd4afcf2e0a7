// FText as the engine lays it out (a shared reference to its text data, then flags: 24 bytes). A
// zero-filled FText, as in a new map entry, holds no text data and reads as empty.
#pragma once

#include <hly/standin/unreal_core.hpp>

namespace RC::Unreal {

class HLY_STANDIN_API FText {
 public:
  FText() = default;
  explicit FText(StringViewType text);
  FText(const FText& other);
  FText& operator=(const FText& other);
  ~FText();

  StringType ToString() const;
  bool IsEmpty() const;
  // Whether any text data is attached (a zero-filled FText has none).
  bool HasTextData() const { return Data != nullptr; }

 private:
  void Release();
  void* Data = nullptr;        // the text data
  void* Controller = nullptr;  // its reference count
  uint32 Flags = 0;
};
static_assert(sizeof(FText) == 24);

}  // namespace RC::Unreal
