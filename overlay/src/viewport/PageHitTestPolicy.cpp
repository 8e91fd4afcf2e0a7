/*
 * Routes the mouse between the game and the pages drawn over it. Each Tick lists the overlays,
 * maps the platform cursor into every widget, sends it to the page, and then turns the input mode
 * and the page's last stored answer into a route per widget. Answers arrive from another thread,
 * so they sit behind a mutex, while the routes belong to Tick alone. Engine functions are called
 * through reflected parameter blocks whose offsets and sizes are checked before bytes are copied.
 */
#include "overlay/src/viewport/PageHitTestPolicy.h"

#include <Unreal/UFunction.hpp>
#include <Unreal/UStruct.hpp>

#include <cstring>
#include <memory>
#include <set>
#include <string>

#include "client/core/Log.h"
#include "hly/text.h"
#include "overlay/src/unreal/UnrealCalls.h"
#include "overlay/src/viewport/WidgetGeometry.h"

namespace Halyard::Cef::Unreal {

namespace {

// A parameter of the block counts only when `size` (its own size for 0) fits at its offset.
ParamSlot FitParam(UStruct* function, hly::WStringView name, std::int32_t size) {
  const ParamSlot slot = FindStructField(function, name);
  if (!slot.Found()) return slot;
  const std::int32_t wanted = size == 0 ? slot.size : size;
  // Keeps later copies inside the block: 16 bytes at offset 8 end at 24, so a 20-byte block
  // reports the parameter as not found.
  if (slot.offset + wanted > StructSize(function)) return {};
  return {slot.offset, slot.size};
}

// Logged once per process and parameter.
void MissingParam(const UStruct* function, hly::WStringView name) {
  static std::set<std::string>* seen = new std::set<std::string>();
  const std::string key = hly::Utf16ToUtf8(name);
  // The key is the parameter name alone, so a second function lacking a parameter of the same name
  // adds no line.
  if (!seen->insert(key).second) return;
  Keel::Core::Log(Keel::Core::kLogWarning, "[CefInput] {} has no parameter {} of that size, so it was called without it.",
                  function != nullptr ? hly::Utf16ToUtf8(function->GetName()) : std::string("<null>"), key);
}

}  // namespace

void PageHitTestPolicy::OnPageHitTest(std::uint64_t browserId, bool overPage) {
  std::lock_guard lock(mutex_);
  answers_[browserId] = overPage;
}

void PageHitTestPolicy::ForgetBrowser(std::uint64_t browserId) {
  std::lock_guard lock(mutex_);
  // Without an entry Tick reads the answer as "not over the page", so a PageHitTest widget falls
  // back to the game.
  answers_.erase(browserId);
}

void PageHitTestPolicy::MapCursor(void* widgetObject, double screenX, double screenY, std::int32_t& x,
                                  std::int32_t& y) {
  // Set first, so that each early return below leaves the "cannot be placed" position.
  x = -1;
  y = -1;
  auto* widget = static_cast<UObject*>(widgetObject);
  static MemberLookup getGeometryLookup(HLY_W("/Script/UMG.Widget:GetCachedGeometry"), true);
  static LibraryLookup toLocalLookup(HLY_W("/Script/UMG.SlateBlueprintLibrary:ScreenToWidgetLocal"));
  UFunction* getGeometry = getGeometryLookup.Get();
  const StaticFunctionRef toLocal = toLocalLookup.Get();
  if (getGeometry == nullptr || toLocal.function == nullptr) return;
  std::unique_ptr<std::uint8_t[]> geometry = MakeParamBlock(getGeometry);
  if (!CallGuarded(widget, getGeometry, geometry.get())) return;
  std::unique_ptr<std::uint8_t[]> block = MakeParamBlock(toLocal.function);
  if (const ParamSlot p = FitParam(toLocal.function, HLY_W("WorldContextObject"), 8); p.Found()) {
    // Copies the pointer itself, not the object it points to, hence the address of the local
    // variable.
    std::memcpy(block.get() + p.offset, &widget, 8);
  } else {
    MissingParam(toLocal.function, HLY_W("WorldContextObject"));
  }
  const ParamSlot from = FitParam(getGeometry, HLY_W("ReturnValue"), 0);
  const ParamSlot to = FitParam(toLocal.function, HLY_W("Geometry"), 0);
  // The geometry travels as opaque bytes from one call's result to the other's argument. Equal
  // sizes are required because the copy uses the source's size and would otherwise overrun or only
  // part-fill the destination.
  if (from.Found() && to.Found() && from.size == to.size && from.size != 0) {
    std::memcpy(block.get() + to.offset, geometry.get() + from.offset, static_cast<std::size_t>(from.size));
  }
  if (const ParamSlot p = FitParam(toLocal.function, HLY_W("ScreenPosition"), 16); p.Found()) {
    const double position[2] = {screenX, screenY};
    std::memcpy(block.get() + p.offset, position, 16);
  } else {
    MissingParam(toLocal.function, HLY_W("ScreenPosition"));
  }
  if (const ParamSlot p = FitParam(toLocal.function, HLY_W("bIncludeWindowPosition"), 1); p.Found()) {
    block[static_cast<std::size_t>(p.offset)] = 1;
  } else {
    MissingParam(toLocal.function, HLY_W("bIncludeWindowPosition"));
  }
  if (!toLocal.Call(block.get())) return;
  double local[2] = {0, 0};
  if (const ParamSlot p = FitParam(toLocal.function, HLY_W("LocalCoordinate"), 16); p.Found()) {
    std::memcpy(local, block.get() + p.offset, 16);
  }
  const float scale = ReadViewportScale(widget);
  static double lastLogged = 0.0;
  if (scale != lastLogged) {
    lastLogged = scale;
    Keel::Core::Log(Keel::Core::kLogDefault, "[CefInput] Cursor scaled by {} local units per pixel.", scale);
  }
  // Local units times the scale give page pixels, with the fraction cut off: 100.5 at scale 1.5 is
  // 150.75 and becomes 150.
  x = static_cast<std::int32_t>(local[0] * scale);
  y = static_cast<std::int32_t>(local[1] * scale);
}

void PageHitTestPolicy::Tick() {
  if (!callbacks_.listOverlays) return;
  const std::vector<InputPolicyOverlay> overlays = callbacks_.listOverlays();
  if (overlays.empty()) return;
  bool placed = true;
  if (callbacks_.isCursorShown && !callbacks_.isCursorShown()) {
    // Only the first tick with a hidden cursor sends (-1, -1) and hands the mouse to the game;
    // later ones stop here until the cursor shows again.
    if (cursorHiddenLatched_) return;
    cursorHiddenLatched_ = true;
    if (callbacks_.sendCursor) {
      for (const auto& o : overlays) callbacks_.sendCursor(o.widget, -1, -1);
    }
    placed = false;
  } else {
    cursorHiddenLatched_ = false;
    double position[2] = {0, 0};
    static LibraryLookup mouseLookup(HLY_W("/Script/UMG.WidgetLayoutLibrary:GetMousePositionOnPlatform"));
    const StaticFunctionRef mouse = mouseLookup.Get();
    if (mouse.function != nullptr) {
      std::unique_ptr<std::uint8_t[]> block = MakeParamBlock(mouse.function);
      const ParamSlot ret = FitParam(mouse.function, HLY_W("ReturnValue"), 16);
      if (mouse.Call(block.get()) && ret.Found()) std::memcpy(position, block.get() + ret.offset, 16);
    }
    if (callbacks_.sendCursor) {
      for (const auto& o : overlays) {
        std::int32_t x = -1;
        std::int32_t y = -1;
        MapCursor(o.widget, position[0], position[1], x, y);
        callbacks_.sendCursor(o.widget, x, y);
      }
    }
  }
  struct Entry {
    void* widget;
    std::uint32_t mode;
    bool answer;
  };
  std::vector<Entry> entries;
  entries.reserve(overlays.size());
  {
    // The answers are copied out under the lock, so the setPageInput callbacks below run without
    // holding it. Browser id 0 means no browser and counts as a "no".
    std::lock_guard lock(mutex_);
    for (const auto& o : overlays) {
      const auto it = o.browserId != 0 ? answers_.find(o.browserId) : answers_.end();
      entries.push_back({o.widget, o.inputMode, it != answers_.end() && it->second});
    }
  }
  ++generation_;
  // A held button freezes the routes, so a drag keeps its receiver when it crosses the page's
  // edge. A hidden cursor overrides this, since placed is then false.
  const bool held = pointerHeld_ && placed;
  std::vector<std::pair<void*, bool>> changes;
  for (const Entry& e : entries) {
    const auto it = routes_.find(e.widget);
    // Stamped before the held check, or a drag would let the sweep below drop the routes of live
    // widgets.
    if (it != routes_.end()) it->second.generation = generation_;
    if (held) continue;
    // Mode 2 takes the mouse whenever the cursor is shown, mode 1 only after a "yes" from the
    // page, and mode 0 leaves it with the game.
    const bool desired = placed && (e.mode == 2 || (e.mode == 1 && e.answer));
    // A widget without a route is reported even when the result is false, so its starting state is
    // set explicitly; afterwards only changes are reported.
    if (it == routes_.end()) {
      routes_.emplace(e.widget, Route{desired, generation_});
      changes.emplace_back(e.widget, desired);
    } else if (it->second.pageInput != desired) {
      it->second.pageInput = desired;
      changes.emplace_back(e.widget, desired);
    }
  }
  // Drops widgets that were not listed this tick; one that comes back is treated as new and told
  // its state again.
  std::erase_if(routes_, [&](const auto& r) { return r.second.generation != generation_; });
  if (!callbacks_.setPageInput) return;
  for (const auto& [widget, pageInput] : changes) callbacks_.setPageInput(widget, pageInput);
}

}  // namespace Halyard::Cef::Unreal
