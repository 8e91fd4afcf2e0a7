// The overlay's only ways into Unreal objects: objects and engine functions named by reflection path
// and resolved at run time, guarded calls, parameters and struct fields found by name, boolean
// properties, and the fixed-block wrappers. Game thread only.
#pragma once

#include <Unreal/UObject.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "hly/text.h"

namespace Halyard::Cef::Unreal {

using RC::Unreal::UFunction;
using RC::Unreal::UObject;
using RC::Unreal::UStruct;

// Where a named parameter or field lies; offset -1 and size 0 when missing.
struct ParamSlot {
  std::int32_t offset = -1;
  std::int32_t size = 0;
  bool Found() const { return offset >= 0; }
};

UObject* ResolveObjectPath(hly::WStringView path);

// A library function with the default object of the class declaring it, resolved once.
struct StaticFunctionRef {
  UFunction* function = nullptr;
  UObject* defaultObject = nullptr;
  void Resolve(hly::WStringView path);
  bool Call(void* block) const;
};

// What a call site resolves on first use and keeps for the library's life (the engine's reflected
// functions and structs outlive its worlds), so a function or struct that is missing is reported
// once, not at every call or world. Each call site owns its own (a static). Only a test that builds
// a fresh stand-in engine in the same process forgets them.
void ForgetEngineLookups();

class LibraryLookup {
 public:
  explicit LibraryLookup(const hly_wchar* path) : path_(path) {}
  StaticFunctionRef Get();

 private:
  const hly_wchar* path_;
  std::mutex lock_;
  std::uint32_t generation_ = 0;
  StaticFunctionRef ref_;
};

// A member function (called on a widget, a slot, a material); a missing one logs that it does not
// exist. Quiet ones say nothing.
class MemberLookup {
 public:
  explicit MemberLookup(const hly_wchar* path, bool quiet = false) : path_(path), quiet_(quiet) {}
  UFunction* Get();

 private:
  const hly_wchar* path_;
  bool quiet_;
  std::mutex lock_;
  std::uint32_t generation_ = 0;
  UFunction* function_ = nullptr;
};

class StructLookup {
 public:
  explicit StructLookup(const hly_wchar* path) : path_(path) {}
  UStruct* Get();

 private:
  const hly_wchar* path_;
  std::mutex lock_;
  std::uint32_t generation_ = 0;
  UStruct* struct_ = nullptr;
};

// An engine function looked up on every call: a missing one logs that it does not exist each time.
UFunction* FindFunction(hly::WStringView path);
// The object at a full path, or null; no line either way.
UObject* FindObjectByPath(hly::WStringView path);

// Runs the function on the target through ProcessEvent: false (and nothing called) for a null
// target or function, a target that is not of the function's class, or a call that threw.
bool CallGuarded(UObject* target, UFunction* function, void* block);

ParamSlot FindParam(UStruct* function, hly::WStringView name);
// The function's return value ("ReturnValue"), reported as FindParam reports a missing one.
ParamSlot FindReturnParam(UStruct* function);
// Writes `value` at the slot's offset of a parameter block.
template <typename T>
void PutParam(std::uint8_t* block, ParamSlot slot, const T& value) {
  std::memcpy(block + slot.offset, &value, sizeof value);
}
ParamSlot FindStructField(UStruct* structure, hly::WStringView name);
std::unique_ptr<std::uint8_t[]> MakeParamBlock(const UStruct* function);
UStruct* ResolveStruct(hly::WStringView path);
std::int32_t StructSize(const UStruct* structure);
// Vector components stored as floats or doubles, read and written as doubles.
bool ReadFieldAsDoubles(UStruct* structure, const void* memory, hly::WStringView field, int count, double* out);
bool WriteFieldFromDoubles(UStruct* structure, void* memory, hly::WStringView field, int count,
                           const double* in);
bool SetBoolProperty(UObject* object, hly::WStringView name, bool value);
bool GetBoolProperty(UObject* object, hly::WStringView name, bool fallback);

UObject* GetPlayerController(UObject* worldContext);
// A new texture made by the engine from an image file; null (logged) when none was made.
UObject* ImportFileAsTexture(UObject* worldContext, const hly::WString& path);
// The image's own material instance (made by the engine on first use); null when it has none.
UObject* GetDynamicMaterial(UObject* image);
// Whether the call ran; the parameter name enters the engine's name table when new.
bool SetTextureParameter(UObject* material, hly::WStringView parameter, UObject* texture);
void SetInputModeUiOnly(UObject* controller, UObject* focusWidget);
void SetInputModeGameOnly(UObject* controller);

}  // namespace Halyard::Cef::Unreal
