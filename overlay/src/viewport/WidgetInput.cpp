/*
 * Turns calls of the overlay widget's Forward* blueprint functions into calls of a viewport's
 * input handlers. A table gives each function's expected parameter size and a forwarder that reads
 * the block at fixed offsets; a function is hooked only if its reflected layout agrees with its
 * row. When a hook fires, the widget it ran on is looked up in the shared sources map, and that
 * source's handler decides the boolean answer. Sources register under their current widget and
 * again whenever the target reports a change, and they must be destroyed before the setup they
 * refer to.
 */
#include "overlay/src/viewport/WidgetInput.h"

#include <Unreal/FProperty.hpp>
#include <Unreal/UClass.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UFunctionStructs.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/UObjectGlobals.hpp>
#include <Unreal/UStruct.hpp>

#include <algorithm>
#include <cstring>
#include <string>

#include "client/core/Log.h"
#include "overlay/src/viewport/WidgetGeometry.h"
#include "overlay/src/viewport/WidgetTarget.h"

namespace Halyard::Cef::Unreal {

using Keel::Core::kLogDefault;
using Keel::Core::kLogWarning;
using Keel::Core::Log;
namespace U = RC::Unreal;
using CallContext = RC::Unreal::UnrealScriptFunctionCallableContext;

namespace {

constexpr auto kParmFlag = RC::Unreal::CPF_Parm;

// Copies the bytes out because a value in a parameter block need not be aligned for a direct typed
// read.
template <typename T>
T Read(const std::uint8_t* block, std::size_t offset) {
  T value;
  std::memcpy(&value, block + offset, sizeof value);
  return value;
}

// Reads three neighbouring bool bytes in the order shift, control, alt. Bytes 1, 0, 1 give 2 | 8 =
// 10.
std::uint32_t Modifiers(const std::uint8_t* block, std::size_t at) {
  return (block[at] != 0 ? kShiftDown : 0) | (block[at + 1] != 0 ? kControlDown : 0) | (block[at + 2] != 0 ? kAltDown : 0);
}

// The source registered for the widget the hooked function ran on; null for any other instance.
WidgetInputSource* SourceOf(CallContext& call, void* data) {
  // The data pointer is the setup that InstallHooks passed at registration, and the map's key is
  // the widget's address.
  auto& setup = *static_cast<WidgetInputSetup*>(data);
  const auto it = setup.sources.find(call.Context);
  return it != setup.sources.end() ? it->second : nullptr;
}

// Writes the boolean return value as one byte, and does nothing when the call has no place for a
// result.
void Answer(CallContext& call, bool value) {
  if (call.RESULT_DECL != nullptr) *static_cast<std::uint8_t*>(call.RESULT_DECL) = value ? 1 : 0;
}

// Mouse coordinates arrive in slate units; the browser wants the widget's pixels.
std::pair<std::int32_t, std::int32_t> Scaled(WidgetInputSource& source, const std::uint8_t* block) {
  // The scale is read anew for each event, so a changed resolution or interface scale applies at
  // once. The fraction is dropped before and after scaling: 100.7 at scale 1.5 becomes 100, then
  // 150.
  const float scale = ReadViewportScale(static_cast<UObject*>(source.Target().GetWidget()));
  const auto x = static_cast<std::int32_t>(Read<double>(block, 0));
  const auto y = static_cast<std::int32_t>(Read<double>(block, 8));
  return {static_cast<std::int32_t>(static_cast<float>(x) * scale), static_cast<std::int32_t>(static_cast<float>(y) * scale)};
}

using Forwarder = void (*)(WidgetInputSource&, const std::uint8_t*, CallContext&);

// One hookable function. The size is the end of its last parameter, with the return byte included,
// and it must match exactly because the forwarders use literal offsets.
struct Row {
  const hly_wchar* name;
  std::int32_t size;
  const hly_wchar* structPath;  // checked Slate struct, or null
  std::int32_t structSize;
  bool hasResult;
  Forwarder forward;
};

// The offsets follow from the parameter order. ForwardMouseMove has two doubles at 0 and 8, three
// modifier bytes from 16 and the result at 19, so 20 bytes; ForwardMouseLeave has no result and
// ends at 19. In ForwardMouseButton the up flag at 20 is followed by three bytes of padding, since
// the click count is a four-byte integer and starts at 24. A handler that is not set answers
// false.
const Row kRows[] = {
    {HLY_W("ForwardMouseMove"), 20, nullptr, 0, true,
     [](WidgetInputSource& s, const std::uint8_t* b, CallContext& call) {
       const auto [x, y] = Scaled(s, b);
       const auto& h = s.Handlers().OnMouseMove;
       Answer(call, h && h(x, y, Modifiers(b, 16)));
     }},
    {HLY_W("ForwardMouseLeave"), 19, nullptr, 0, false,
     [](WidgetInputSource& s, const std::uint8_t* b, CallContext&) {
       const auto [x, y] = Scaled(s, b);
       if (const auto& h = s.Handlers().OnMouseLeave) h(x, y, Modifiers(b, 16));
     }},
    {HLY_W("ForwardMouseButton"), 32, nullptr, 0, true,
     [](WidgetInputSource& s, const std::uint8_t* b, CallContext& call) {
       const auto [x, y] = Scaled(s, b);
       const auto& h = s.Handlers().OnMouseButton;
       Answer(call, h && h(x, y, Read<std::int32_t>(b, 16), b[20] != 0, Read<std::int32_t>(b, 24), Modifiers(b, 28)));
     }},
    {HLY_W("ForwardMouseWheel"), 28, nullptr, 0, true,
     [](WidgetInputSource& s, const std::uint8_t* b, CallContext& call) {
       const auto [x, y] = Scaled(s, b);
       // Wheel movement is scaled to 120 units a step: 1.0 gives 120 and -0.5 gives -60. The
       // horizontal delta is passed as 0.
       const auto deltaY = static_cast<std::int32_t>(Read<double>(b, 16) * 120.0);
       const auto& h = s.Handlers().OnMouseWheel;
       Answer(call, h && h(x, y, 0, deltaY, Modifiers(b, 24)));
     }},
    {HLY_W("ForwardKey"), 69, HLY_W("/Script/SlateCore.KeyEvent"), 64, true,
     [](WidgetInputSource& s, const std::uint8_t* b, CallContext& call) {
       const auto& h = s.Handlers().OnKey;
       // The key code is read from inside the 64-byte key event, at 60; the up flag and the
       // modifiers are parameters of their own behind it.
       Answer(call, h && h(Read<std::int32_t>(b, 60), b[64] != 0, Modifiers(b, 65)));
     }},
    {HLY_W("ForwardChar"), 44, HLY_W("/Script/SlateCore.CharacterEvent"), 40, true,
     [](WidgetInputSource& s, const std::uint8_t* b, CallContext& call) {
       // A zero character is answered false without reaching the handler.
       const auto character = Read<std::uint16_t>(b, 32);
       const auto& h = s.Handlers().OnChar;
       Answer(call, character != 0 && h && h(character, Modifiers(b, 40)));
     }},
    {HLY_W("ForwardFocusLost"), 0, nullptr, 0, false,
     [](WidgetInputSource& s, const std::uint8_t*, CallContext&) {
       if (const auto& h = s.Handlers().OnFocusLost) h();
     }},
    {HLY_W("ForwardFocusReceived"), 1, nullptr, 0, true,
     [](WidgetInputSource& s, const std::uint8_t*, CallContext& call) {
       if (const auto& h = s.Handlers().OnFocusReceived) h();
       // The handler returns nothing, so the widget is told false even when a handler ran.
       Answer(call, false);
     }},
};

// The key and character forwarders read inside an engine struct, where the parameter extent alone
// would not show a moved field. An exact struct size is therefore required as well; rows without a
// struct pass.
bool StructFits(const Row& row) {
  if (row.structPath == nullptr) return true;
  auto* found = static_cast<U::UStruct*>(FindObjectByPath(row.structPath));
  if (found == nullptr) {
    Log(kLogWarning, "[CefInput] {} is not in this build, so that input is not forwarded.", hly::U8(row.structPath));
    return false;
  }
  if (found->GetPropertiesSize() != row.structSize) {
    Log(kLogWarning,
        "[CefInput] {} is {} bytes here and {} in this mod, so that input is not forwarded rather than read at the "
        "wrong offsets.",
        hly::U8(row.structPath), found->GetPropertiesSize(), row.structSize);
    return false;
  }
  return true;
}

// Computes the extent as the largest offset plus size among the parameters. Local variables of the
// blueprint function lack the parameter flag and are left out, or they would inflate it.
bool ExtentFits(U::UFunction* function, const Row& row) {
  std::int32_t extent = 0;
  for (U::FProperty* p : function->ForEachProperty()) {
    if (p->HasAnyPropertyFlags(kParmFlag)) extent = std::max(extent, p->GetOffset_Internal() + p->GetSize());
  }
  if (extent == row.size) return true;
  Log(kLogWarning, "[CefInput] {} takes {} bytes of parameters and this mod reads {}, so it is not hooked. Its parameters are:",
      hly::U8(row.name), extent, row.size);
  for (U::FProperty* p : function->ForEachProperty()) {
    if (p->HasAnyPropertyFlags(kParmFlag)) {
      Log(kLogWarning, "[CefInput]   {} {} at +{}, {} bytes", hly::U8(p->GetClass().GetName()), hly::U8(p->GetName()),
          p->GetOffset_Internal(), p->GetSize());
    }
  }
  return false;
}

}  // namespace

// Returns at once when any hook is in, so a partial set is not added to later. While none is in,
// each Register call tries again, which covers a widget class that loads late.
bool WidgetInputSetup::InstallHooks() {
  if (!hooks_.empty()) return true;
  std::vector<const hly_wchar*> missing;
  for (const Row& row : kRows) {
    const hly::WString path = hly::WString(widgetClassPath_ != nullptr ? widgetClassPath_ : HLY_W("")) + HLY_W(":") + row.name;
    auto* function = static_cast<U::UFunction*>(FindObjectByPath(path));
    if (function == nullptr || !StructFits(row) || !ExtentFits(function, row)) {
      missing.push_back(row.name);
      continue;
    }
    const Forwarder forward = row.forward;
    const bool hasResult = row.hasResult;
    // The forwarding sits in the callback that runs after the function, so its answer is written
    // last and the blueprint's own return value does not replace it.
    const auto ids = U::UObjectGlobals::RegisterHook(
        function, [](CallContext&, void*) {},
        [forward, hasResult](CallContext& call, void* data) {
          WidgetInputSource* source = SourceOf(call, data);
          // The hook is on the class's function and so fires for each instance; one without a
          // source gets a plain false.
          if (source == nullptr) {
            if (hasResult) Answer(call, false);
            return;
          }
          forward(*source, call.TheStack.Locals(), call);
        },
        this);
    hooks_.push_back({function, {ids.first, ids.second}});
  }
  const auto count = static_cast<std::int32_t>(hooks_.size());
  // The count starts at -1, so a first attempt that finds nothing is still logged, while repeated
  // attempts with the same count stay silent.
  if (count != lastReportedHookCount_) {
    lastReportedHookCount_ = count;
    if (count > 0) {
      Log(kLogDefault, "[CefInput] Forwarding real input from Slate: {} of {} events.", count, std::size(kRows));
      for (const hly_wchar* name : missing) {
        Log(kLogWarning, "[CefInput] {} is not in the widget, so that input is not forwarded.", hly::U8(name));
      }
    } else {
      Log(kLogWarning,
          "[CefInput] The overlay widget forwards nothing so far. That is expected before the pak's widget class is "
          "loaded, and a problem if it is the last word on it.");
    }
  }
  return count > 0;
}

// The hooks hold this object as their data pointer, so they are removed here, before the sources
// map they look in is destroyed.
WidgetInputSetup::~WidgetInputSetup() {
  for (const auto& [function, ids] : hooks_) U::UObjectGlobals::UnregisterHook(function, {ids.first, ids.second});
}

WidgetInputSource::WidgetInputSource(WidgetInputSetup& setup, IViewportTarget& target) : setup_(setup), target_(target) {
  // The listener covers widgets that come later; the direct call below covers one that exists
  // already.
  target_.AddWidgetListener([this] { Register(); });
  Register();
}

WidgetInputSource::~WidgetInputSource() {
  if (registeredWidget_ != nullptr) setup_.sources.erase(registeredWidget_);
}

void WidgetInputSource::Register() {
  // The old key goes first, so that a despawned widget's address does not keep leading to this
  // source.
  if (registeredWidget_ != nullptr) setup_.sources.erase(registeredWidget_);
  registeredWidget_ = target_.GetWidget();
  if (registeredWidget_ == nullptr) return;
  setup_.InstallHooks();
  // Registered even if no hook could be installed yet: hooks installed by a later attempt then
  // find this source without further work.
  setup_.sources[registeredWidget_] = this;
}

}  // namespace Halyard::Cef::Unreal
