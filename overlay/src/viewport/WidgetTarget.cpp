/*
 * Puts a browser viewport on screen as a UMG widget and drives it through reflected engine calls.
 * Spawn makes the texture once, creates the widget, binds the texture to the image inside it and
 * then replays the stored focusable flag, placement, drawn size and visibility. The setters for
 * those values store them even with no widget, so they may be called before Spawn. Two slots are
 * laid out: the widget's own in the game viewport, which follows the placement, and the image's in
 * the widget's canvas, which follows the drawn size. Listeners run after a spawn and before a
 * removal.
 */
#include "overlay/src/viewport/WidgetTarget.h"

#include <Unreal/FProperty.hpp>
#include <Unreal/Property/FObjectProperty.hpp>
#include <Unreal/UClass.hpp>
#include <Unreal/UFunction.hpp>
#include <Unreal/UObjectGlobals.hpp>
#include <Unreal/UStruct.hpp>

#include <cstring>

#include "client/core/Log.h"
#include "overlay/src/viewport/WidgetGeometry.h"
#include "overlay/src/viewport/WidgetSlotDump.h"

namespace Halyard::Cef::Unreal {

using Keel::Core::kLogDefault;
using Keel::Core::kLogError;
using Keel::Core::kLogWarning;
using Keel::Core::Log;
using RC::Unreal::FObjectProperty;
using RC::Unreal::FProperty;
using RC::Unreal::UClass;

namespace {

// Null for a null object, a missing property or one that does not hold an object, so lookups can
// be nested without checks between them.
UObject* ObjectProperty(UObject* object, hly::WStringView name) {
  if (object == nullptr) return nullptr;
  // GetPropertyByNameInChain gets a bare pointer, which needs a terminator that a view does not
  // promise.
  const hly::WString copy(name);
  FProperty* property = object->GetPropertyByNameInChain(copy.c_str());
  // Without the type check, the copy below would take another property's bytes for a pointer.
  if (property == nullptr || !property->IsA(FObjectProperty::StaticClass())) return nullptr;
  UObject* value = nullptr;
  std::memcpy(&value, reinterpret_cast<std::uint8_t*>(object) + property->GetOffset_Internal(), sizeof value);
  return value;
}

}  // namespace

// Serves both the viewport slot struct and AnchorData, which share these three field names. On
// failure some fields may already be written, so callers drop the block instead of passing it on.
bool WriteSlotLayout(UStruct* slotStruct, void* memory, const SlotLayout& layout) {
  const double anchors[4] = {layout.anchorMinX, layout.anchorMinY, layout.anchorMaxX, layout.anchorMaxY};
  const double offsets[4] = {layout.offsetLeft, layout.offsetTop, layout.offsetRight, layout.offsetBottom};
  const double alignment[2] = {layout.alignmentX, layout.alignmentY};
  // All three writes run before the test, so the log line tells which of them failed.
  const bool a = WriteFieldFromDoubles(slotStruct, memory, HLY_W("Anchors"), 4, anchors);
  const bool o = WriteFieldFromDoubles(slotStruct, memory, HLY_W("Offsets"), 4, offsets);
  const bool l = WriteFieldFromDoubles(slotStruct, memory, HLY_W("Alignment"), 2, alignment);
  if (!(a && o && l)) {
    Log(kLogError, "[Cef] A slot field is missing or an unexpected width. anchors {} offsets {} alignment {}", a, o, l);
  }
  return a && o && l;
}

// Reads the widget's present slot, overwrites the layout fields in a copy and hands the copy back.
// False if any step fails; the engine's slot is touched only by the last call.
bool SetViewportWidgetSlot(UObject* widget, const SlotLayout& layout) {
  UObject* subsystem = RC::Unreal::UObjectGlobals::FindFirstOf(HLY_W("GameViewportSubsystem"));
  if (subsystem == nullptr) Log(kLogError, "[Cef] No UGameViewportSubsystem, so a viewport cannot be placed.");
  UFunction* getter = FindFunction(HLY_W("/Script/UMG.GameViewportSubsystem:GetWidgetSlot"));
  UFunction* setter = FindFunction(HLY_W("/Script/UMG.GameViewportSubsystem:SetWidgetSlot"));
  if (setter == nullptr || getter == nullptr || subsystem == nullptr || widget == nullptr) return false;
  static StructLookup slotLookup(HLY_W("/Script/UMG.GameViewportWidgetSlot"));
  UStruct* slotStruct = slotLookup.Get();
  if (slotStruct == nullptr) return false;
  const ParamSlot getWidget = FindParam(getter, HLY_W("Widget"));
  const ParamSlot read = FindReturnParam(getter);
  if (!getWidget.Found() || !read.Found()) return false;
  auto getBlock = MakeParamBlock(getter);
  PutParam(getBlock.get(), getWidget, widget);
  if (!CallGuarded(subsystem, getter, getBlock.get())) return false;

  const ParamSlot setWidget = FindParam(setter, HLY_W("Widget"));
  const ParamSlot slot = FindParam(setter, HLY_W("Slot"));
  // Equal sizes keep the copy below within both parameter blocks.
  if (!setWidget.Found() || !slot.Found() || slot.size != read.size) return false;
  auto setBlock = MakeParamBlock(setter);
  PutParam(setBlock.get(), setWidget, widget);
  // Everything the layout does not name (the Z order) stays as the engine has it.
  std::memcpy(setBlock.get() + slot.offset, getBlock.get() + read.offset, static_cast<std::size_t>(read.size));
  if (!WriteSlotLayout(slotStruct, setBlock.get() + slot.offset, layout)) return false;
  return CallGuarded(subsystem, setter, setBlock.get());
}

// Lays a widget out in the canvas that holds it. The widget's Slot property is the object called,
// so this fails for a widget that has no parent slot.
bool SetCanvasSlotLayout(UObject* widget, const SlotLayout& layout) {
  UObject* slot = ObjectProperty(widget, HLY_W("Slot"));
  UFunction* setLayout = FindFunction(HLY_W("/Script/UMG.CanvasPanelSlot:SetLayout"));
  UFunction* setAutoSize = FindFunction(HLY_W("/Script/UMG.CanvasPanelSlot:SetAutoSize"));
  if (setAutoSize == nullptr || setLayout == nullptr || slot == nullptr) return false;
  // Zeroed bytes pass false. With auto-size on, a canvas slot takes its size from the content and
  // the width and height set below would not count.
  std::uint8_t autoSize[8] = {};
  CallGuarded(slot, setAutoSize, autoSize);
  static StructLookup anchorLookup(HLY_W("/Script/UMG.AnchorData"));
  UStruct* anchorData = anchorLookup.Get();
  ParamSlot parameter;
  hly::WString parameterName;
  // The parameter is taken by position, the first property that is not the return value, so its
  // name does not matter.
  for (FProperty* property : setLayout->ForEachProperty()) {
    if (property->GetName() == HLY_W("ReturnValue")) continue;
    parameter = {property->GetOffset_Internal(), property->GetArrayDim() * property->GetElementSize()};
    break;
  }
  if (!parameter.Found()) {
    Log(kLogError, "[Cef] {} takes no parameter.", hly::U8(setLayout->GetName()));
    return false;
  }
  // The fields are written at AnchorData's offsets, so a parameter of another size is refused
  // before anything is written.
  if (anchorData == nullptr || StructSize(anchorData) != parameter.size) return false;
  auto block = MakeParamBlock(setLayout);
  if (!WriteSlotLayout(anchorData, block.get() + parameter.offset, layout)) return false;
  return CallGuarded(slot, setLayout, block.get());
}

// In Unreal's visibility enum 0 is Visible and 2 is Hidden. Hidden still takes up layout space,
// unlike the collapsed state ApplyVisibility uses for the whole widget.
bool SetWidgetVisible(UObject* widget, bool visible) {
  UFunction* function = FindFunction(HLY_W("/Script/UMG.Widget:SetVisibility"));
  std::uint8_t block[8] = {static_cast<std::uint8_t>(visible ? 0 : 2)};
  return CallGuarded(widget, function, block);
}

// A null widget or a missing tree falls through both lookups and comes back as null.
UObject* GetRootWidget(UObject* userWidget) {
  return ObjectProperty(ObjectProperty(userWidget, HLY_W("WidgetTree")), HLY_W("RootWidget"));
}

UObject* GetChildWidget(UObject* panel, std::int32_t index) {
  if (panel == nullptr) return nullptr;
  // Mirrors the parameters of GetChildAt: the index in the first 4 bytes, 4 of padding, then the
  // returned pointer at offset 8. The order and the padding must stay.
  struct {
    std::int32_t index;
    std::int32_t padding;
    UObject* child;
  } block{index, 0, nullptr};
  return CallGuarded(panel, FindFunction(HLY_W("/Script/UMG.PanelWidget:GetChildAt")), &block) ? block.child : nullptr;
}

// Fills out only when all three fields could be read; on false it is left as it was.
bool GetCanvasSlotLayout(UObject* widget, SlotLayout& out) {
  UObject* slot = ObjectProperty(widget, HLY_W("Slot"));
  UFunction* getLayout = FindFunction(HLY_W("/Script/UMG.CanvasPanelSlot:GetLayout"));
  if (getLayout == nullptr || slot == nullptr) return false;
  const ParamSlot result = FindReturnParam(getLayout);
  static StructLookup anchorLookup(HLY_W("/Script/UMG.AnchorData"));
  UStruct* anchorData = anchorLookup.Get();
  if (!result.Found() || anchorData == nullptr) return false;
  auto block = MakeParamBlock(getLayout);
  if (!CallGuarded(slot, getLayout, block.get())) return false;
  const std::uint8_t* at = block.get() + result.offset;
  double anchors[4], offsets[4], alignment[2];
  if (!ReadFieldAsDoubles(anchorData, at, HLY_W("Anchors"), 4, anchors) ||
      !ReadFieldAsDoubles(anchorData, at, HLY_W("Offsets"), 4, offsets) ||
      !ReadFieldAsDoubles(anchorData, at, HLY_W("Alignment"), 2, alignment)) {
    return false;
  }
  out.anchorMinX = anchors[0];
  out.anchorMinY = anchors[1];
  out.anchorMaxX = anchors[2];
  out.anchorMaxY = anchors[3];
  out.offsetLeft = static_cast<float>(offsets[0]);
  out.offsetTop = static_cast<float>(offsets[1]);
  out.offsetRight = static_cast<float>(offsets[2]);
  out.offsetBottom = static_cast<float>(offsets[3]);
  out.alignmentX = alignment[0];
  out.alignmentY = alignment[1];
  return true;
}

// The pins and settings are held by reference, so both must outlive this object.
WidgetTarget::WidgetTarget(ObjectPinRegistry& pins, const UnrealWidgetSettings& settings, TextureMaker makeTexture)
    : pins_(pins), settings_(settings), makeTexture_(std::move(makeTexture)) {}

// Listeners are not called here, unlike in Despawn. The widget goes first, then the pin on the
// texture it draws.
WidgetTarget::~WidgetTarget() {
  RemoveWidget();
  if (ownsTexturePin_ && texture_ != nullptr) pins_.Unpin(texture_);
}

// A missing texture or widget class disables spawning for good, while a failed Create only
// returns, so a later call can try again. With a widget already present nothing is created, but
// the listeners still run.
void WidgetTarget::Spawn(void* worldContext) {
  if (worldContext == nullptr || disabled_) return;
  auto* context = static_cast<UObject*>(worldContext);
  // The texture outlives the widget: Despawn leaves it in place, and the next Spawn binds the same
  // one to the new image.
  if (texture_ == nullptr) {
    texture_ = makeTexture_ ? makeTexture_(context) : nullptr;
    if (texture_ == nullptr) {
      disabled_ = true;
      return;
    }
    pins_.Pin(texture_);
    ownsTexturePin_ = true;
  }
  if (widget_ == nullptr) {
    const hly::WStringView path = settings_.overlayWidgetClass != nullptr ? settings_.overlayWidgetClass : HLY_W("");
    UObject* cls = ResolveObjectPath(path);
    if (cls == nullptr || !cls->IsA(UClass::StaticClass())) {
      disabled_ = true;
      Log(kLogError, "[Cef] Could not resolve {}. The overlay is disabled for this session.", hly::U8(path));
      return;
    }
    static LibraryLookup createLookup(HLY_W("/Script/UMG.WidgetBlueprintLibrary:Create"));
    const StaticFunctionRef create = createLookup.Get();
    // Fields stand in the order of Create's parameters, with the return value last. The engine
    // reads and writes this memory directly.
    struct {
      UObject* context;
      UObject* type;
      UObject* owningPlayer;
      UObject* result;
    } block{context, cls, nullptr, nullptr};
    if (!create.Call(&block) || block.result == nullptr) {
      Log(kLogError, "[Cef] Creating the overlay widget returned nothing.");
      return;
    }
    widget_ = block.result;
    pins_.Pin(widget_);
    struct {
      std::int32_t zOrder;
    } add{settings_.zOrder};
    static MemberLookup addToViewport(HLY_W("/Script/UMG.UserWidget:AddToViewport"));
    CallGuarded(widget_, addToViewport.Get(), &add);
    BindImage();
    // Both values describe an earlier widget. As -1 equals none of 0, 1 and 3, ApplyVisibility
    // below is sure to call the engine, and false lets the next SetImageVisible(true) through.
    appliedVisibility_ = -1;
    imageVisible_ = false;
    SetBoolProperty(widget_, HLY_W("bIsFocusable"), focusable_);
    SetPlacement(placement_);
    ApplyImageSize();
    ApplyVisibility();
    Log(kLogDefault, "[Cef] Overlay widget spawned, hidden until something paints.");
  }
  // Run last, so a listener that asks for the widget gets one that is bound and placed.
  for (auto& listener : listeners_) listener();
}

// Expects the image to be the first child of the root widget. Failures are logged and the widget
// stays, so later code has to cope with a null image_.
void WidgetTarget::BindImage() {
  rootWidget_ = GetRootWidget(widget_);
  image_ = GetChildWidget(rootWidget_, 0);
  if (rootWidget_ == nullptr || image_ == nullptr) {
    Log(kLogError, "[Cef] The overlay widget is not a canvas with an image in it, so it cannot be sized.");
    return;
  }
  // The texture is set on the image's own material instance; set on the shared material it would
  // show in every widget using it.
  UObject* material = GetDynamicMaterial(image_);
  if (material == nullptr) {
    Log(kLogError, "[Cef] The overlay image has no material to instance, so this viewport cannot be given its own texture.");
    return;
  }
  const hly::WStringView parameter(settings_.textureParameter != nullptr ? settings_.textureParameter : HLY_W(""));
  if (!SetTextureParameter(material, parameter, texture_)) {
    Log(kLogError, "[Cef] Could not point the overlay material at this viewport's texture.");
  }
}

// Slot sizes are in UMG units, which the viewport scale multiplies, so pixels are divided by it
// first. At scale 1.5 a 1920 pixel wide picture gets 1280 units and is drawn one to one.
void WidgetTarget::ApplyImageSize() {
  if (image_ == nullptr || drawnSize_.width <= 0 || drawnSize_.height <= 0) return;
  const float s = ReadViewportScale(widget_);
  SlotLayout layout;
  layout.offsetRight = static_cast<float>(drawnSize_.width) / s;
  layout.offsetBottom = static_cast<float>(drawnSize_.height) / s;
  SetCanvasSlotLayout(image_, layout);
}

void WidgetTarget::ApplyVisibility() {
  if (widget_ == nullptr) return;
  // Collapsed while hidden; over page content it takes the pointer, elsewhere the game gets it.
  const std::int32_t value = !shown_ ? 1 : hitTestable_ ? 0 : 3;
  // Saves an engine call when nothing changes. While hidden, a change of hitTestable_ still gives
  // 1, so it takes effect at the next show.
  if (value == appliedVisibility_) return;
  appliedVisibility_ = value;
  std::uint8_t block[8] = {static_cast<std::uint8_t>(value)};
  static MemberLookup setVisibility(HLY_W("/Script/UMG.Widget:SetVisibility"));
  CallGuarded(widget_, setVisibility.Get(), block);
}

// The pin is dropped only after the last engine call on the widget. rootWidget_ and image_ are not
// cleared here; Despawn does that beforehand.
void WidgetTarget::RemoveWidget() {
  if (widget_ == nullptr) return;
  static MemberLookup removeFromParent(HLY_W("/Script/UMG.Widget:RemoveFromParent"));
  CallGuarded(widget_, removeFromParent.Get(), nullptr);
  pins_.Unpin(widget_);
  widget_ = nullptr;
}

void WidgetTarget::Despawn() {
  UObject* old = widget_;
  // Listeners must find no widget and let go of the old one while it still exists, so the pointers
  // are cleared first and widget_ is put back for RemoveWidget. A listener must not spawn here, as
  // its widget_ would be overwritten.
  widget_ = rootWidget_ = image_ = nullptr;
  for (auto& listener : listeners_) listener();
  widget_ = old;
  RemoveWidget();
}

void WidgetTarget::SetShown(bool shown) {
  shown_ = shown;
  ApplyVisibility();
}

void WidgetTarget::SetHitTestable(bool hitTestable) {
  hitTestable_ = hitTestable;
  ApplyVisibility();
}

void WidgetTarget::SetFocusable(bool focusable) {
  focusable_ = focusable;
  if (widget_ != nullptr) SetBoolProperty(widget_, HLY_W("bIsFocusable"), focusable);
}

// Giving focus back to the game works whatever focusable_ says; taking it requires focusable_.
void WidgetTarget::SetFocused(bool focused) {
  if (widget_ == nullptr) return;
  if (!focused) {
    static LibraryLookup toGame(HLY_W("/Script/UMG.WidgetBlueprintLibrary:SetFocusToGameViewport"));
    toGame.Get().Call(nullptr);
  } else if (!focusable_) {
    Log(kLogWarning, "[CefFocus] Asked to focus a viewport that is not focusable; nothing was done.");
  } else {
    static MemberLookup setKeyboardFocus(HLY_W("/Script/UMG.Widget:SetKeyboardFocus"));
    CallGuarded(widget_, setKeyboardFocus.Get(), nullptr);
  }
}

ViewportSize WidgetTarget::GetPlacedSize() { return PlacedSize(placement_, GetViewportSize()); }

// Empty and unchanged sizes are dropped. A size that comes before the widget is kept, and Spawn
// applies it.
void WidgetTarget::SetDrawnSize(ViewportSize size) {
  if (size.width <= 0 || size.height <= 0 || size == drawnSize_) return;
  drawnSize_ = size;
  ApplyImageSize();
}

void WidgetTarget::SetPlacement(const ViewportPlacement& placement) {
  placement_ = placement;
  if (widget_ == nullptr) return;
  // The image would show the old size stretched into the new place until the next paint.
  if (image_ != nullptr && imageVisible_) {
    // Cleared along with the hiding, so that the next SetImageVisible(true) is not taken for a
    // repeat.
    imageVisible_ = false;
    SetWidgetVisible(image_, false);
  }
  SetViewportWidgetSlot(widget_, ViewportSlotLayout(placement_, ReadViewportScale(widget_)));
}

void WidgetTarget::SetImageVisible(bool visible) {
  if (image_ == nullptr || visible == imageVisible_) return;
  imageVisible_ = visible;
  SetWidgetVisible(image_, visible);
}

// Both layouts depend on the viewport scale, so they are worked out again from the stored values.
// SetDrawnSize could not do this, since it ignores an unchanged size. A visible image is hidden
// until SetImageVisible shows it again.
void WidgetTarget::Reapply() {
  SetPlacement(placement_);
  ApplyImageSize();
}

// On failure a fresh default is returned, so a half-filled size never gets out.
ViewportSize WidgetTarget::GetImageSize() {
  ViewportSize size;
  if (image_ == nullptr || !GetWidgetPixelSize(image_, size.width, size.height)) return {};
  return size;
}

ViewportSize WidgetTarget::GetViewportSize() {
  ViewportSize size;
  if (widget_ == nullptr || !ReadViewportSize(widget_, size.width, size.height)) return {};
  return size;
}

// Sets the sizes the engine laid out beside the drawn size. If the image's pixel size differs from
// the drawn one, the picture is being scaled.
void WidgetTarget::LogSlot() {
  const WidgetGeometry frame = ReadWidgetGeometry(rootWidget_);
  const WidgetGeometry picture = ReadWidgetGeometry(image_);
  Log(kLogDefault, "[CefSlot] viewport scale {}", ReadViewportScale(widget_));
  for (const auto& [name, g] : {std::pair{"frame", frame}, std::pair{"image", picture}}) {
    Log(kLogDefault, "[CefSlot] {} at {},{} size {}x{} pixels (local {}x{}), read {}", name, g.positionX, g.positionY,
        g.absoluteX, g.absoluteY, g.localX, g.localY, g.read);
  }
  Log(kLogDefault, "[CefSlot] drawn as {}x{}", drawnSize_.width, drawnSize_.height);
  SlotLayout layout;
  if (GetCanvasSlotLayout(image_, layout)) {
    Log(kLogDefault, "[CefSlot] image slot anchors {} {} -> {} {}", layout.anchorMinX, layout.anchorMinY,
        layout.anchorMaxX, layout.anchorMaxY);
    Log(kLogDefault, "[CefSlot] image slot offsets L{} T{} R{} B{}, align {} {}", layout.offsetLeft, layout.offsetTop,
        layout.offsetRight, layout.offsetBottom, layout.alignmentX, layout.alignmentY);
  } else {
    Log(kLogWarning, "[CefSlot] the image slot could not be read back.");
  }
}

}  // namespace Halyard::Cef::Unreal
