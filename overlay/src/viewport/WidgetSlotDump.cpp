/*
 * Logs how the engine currently places a widget in the game viewport, without changing anything
 * there. The two layouts are logged first, so they are on record even when a later step fails.
 * GetWidgetSlot is then run on the subsystem with a reflected parameter block, and the slot is
 * decoded field by field from the bytes it returned. A failed step ends the dump, with its reason
 * in the log.
 */
#include "overlay/src/viewport/WidgetSlotDump.h"

#include <Unreal/FProperty.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObjectGlobals.hpp>
#include <Unreal/UStruct.hpp>

#include <cstring>
#include <string_view>

#include "client/core/Log.h"
#include "hly/text.h"

namespace Halyard::Cef::Unreal {

using Keel::Core::kLogDefault;
using Keel::Core::kLogError;
using Keel::Core::kLogWarning;
using Keel::Core::Log;
using RC::Unreal::FProperty;

namespace {

// Takes functions as well as structs, since a UFunction is a UStruct whose properties are its
// parameters. A null is logged and the caller goes on.
void LogStructLayout(std::string_view label, UStruct* s) {
  if (s == nullptr) {
    Log(kLogError, "[CefSlot] {} was not found.", label);
    return;
  }
  Log(kLogDefault, "[CefSlot] {}: {} bytes", label, StructSize(s));
  for (FProperty* p : s->ForEachProperty()) {
    // The size covers a whole static array: four elements of 4 bytes show as 16.
    Log(kLogDefault, "[CefSlot]   {} at {}, {} bytes", hly::U8(p->GetName()), p->GetOffset_Internal(),
        p->GetArrayDim() * p->GetElementSize());
  }
}

}  // namespace

void LogGameViewportWidgetSlot(UObject* widget) {
  if (widget == nullptr) {
    Log(kLogWarning, "[CefSlot] No overlay widget yet, so there is no slot to read. Load a save first.");
    return;
  }
  UObject* subsystem = RC::Unreal::UObjectGlobals::FindFirstOf(HLY_W("GameViewportSubsystem"));
  if (subsystem == nullptr) {
    Log(kLogError, "[CefSlot] No UGameViewportSubsystem instance exists. The engine slot is out of reach.");
    return;
  }
  Log(kLogDefault, "[CefSlot] subsystem {}", hly::U8(subsystem->GetFullName()));
  const hly::WString slotPath = HLY_W("/Script/UMG.GameViewportWidgetSlot");
  const hly::WString getPath = HLY_W("/Script/UMG.GameViewportSubsystem:GetWidgetSlot");
  auto* slotStruct = static_cast<UStruct*>(FindObjectByPath(slotPath));
  LogStructLayout("FGameViewportWidgetSlot", slotStruct);
  auto* getSlot = static_cast<UFunction*>(FindObjectByPath(getPath));
  LogStructLayout("GetWidgetSlot params", getSlot);
  // Tested only after both layouts are logged, so one missing type does not hide the other's
  // layout.
  if (slotStruct == nullptr || getSlot == nullptr) return;
  const ParamSlot widgetParam = FindStructField(getSlot, HLY_W("Widget"));
  const ParamSlot result = FindStructField(getSlot, HLY_W("ReturnValue"));
  if (!widgetParam.Found() || !result.Found()) {
    Log(kLogError, "[CefSlot] GetWidgetSlot does not have the Widget parameter and return value expected.");
    return;
  }
  auto block = MakeParamBlock(getSlot);
  PutParam(block.get(), widgetParam, widget);
  if (!CallGuarded(subsystem, getSlot, block.get())) {
    Log(kLogError, "[CefSlot] GetWidgetSlot did not complete.");
    return;
  }
  // Points into block, so it is good only while block lives. The field offsets found in slotStruct
  // count from here.
  const std::uint8_t* at = block.get() + result.offset;
  double anchors[4] = {}, offsets[4] = {}, alignment[2] = {};
  const bool a = ReadFieldAsDoubles(slotStruct, at, HLY_W("Anchors"), 4, anchors);
  const bool o = ReadFieldAsDoubles(slotStruct, at, HLY_W("Offsets"), 4, offsets);
  const bool l = ReadFieldAsDoubles(slotStruct, at, HLY_W("Alignment"), 2, alignment);
  std::int32_t zOrder = 0;
  // Copied only at exactly 4 bytes. Otherwise zOrder stays 0 and the dump goes on, as the check
  // below covers just the other three fields.
  if (const ParamSlot z = FindStructField(slotStruct, HLY_W("ZOrder")); z.size == 4) std::memcpy(&zOrder, at + z.offset, 4);
  if (!(a && o && l)) {
    Log(kLogError, "[CefSlot] A field is not the width this reads. anchors {} offsets {} alignment {}", a, o, l);
    return;
  }
  Log(kLogDefault, "[CefSlot] anchors {} {} -> {} {}", anchors[0], anchors[1], anchors[2], anchors[3]);
  Log(kLogDefault, "[CefSlot] offsets L{} T{} R{} B{}", offsets[0], offsets[1], offsets[2], offsets[3]);
  Log(kLogDefault, "[CefSlot] alignment {} {}, zorder {}", alignment[0], alignment[1], zOrder);
}

}  // namespace Halyard::Cef::Unreal
