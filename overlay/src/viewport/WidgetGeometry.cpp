/*
 * Asks the engine, through reflected UMG functions, how large the viewport is and where a widget
 * was last laid out. Each query finds its function and parameter slots by name, fills a parameter
 * block, makes the call and reads the result out of the same block. Widget queries start at
 * CachedGeometry, whose opaque geometry bytes are copied unread into the blocks of further calls
 * that turn them into sizes or a position. A failed lookup, size check or call ends in false, a
 * default value or a cleared read flag.
 */
#include "overlay/src/viewport/WidgetGeometry.h"

#include <Unreal/UFunction.hpp>
#include <Unreal/UObject.hpp>
#include <Unreal/UStruct.hpp>

#include <cstring>
#include <memory>

namespace Halyard::Cef::Unreal {

namespace {

// Finds X and Y by field name through the reflected struct instead of at fixed offsets. A null
// struct gives false, and x may already be written when Y fails.
bool ReadVector(UStruct* vector, const std::uint8_t* at, double& x, double& y) {
  return vector != nullptr && ReadFieldAsDoubles(vector, at, HLY_W("X"), 1, &x) && ReadFieldAsDoubles(vector, at, HLY_W("Y"), 1, &y);
}

// Runs one library function that takes a geometry and returns a vector, such as GetAbsoluteSize.
// The geometry is copied as raw bytes from the caller's block, so the parameter must be exactly as
// large as the slot it came from; any other size would overrun the parameter or leave part of it
// unset.
bool CallGeometryToVector(const StaticFunctionRef& ref, const std::uint8_t* block, ParamSlot geometry, double& x,
                          double& y) {
  static StructLookup vectorLookup(HLY_W("/Script/CoreUObject.Vector2D"));
  if (ref.function == nullptr) return false;
  UStruct* vector = vectorLookup.Get();
  const ParamSlot parameter = FindParam(ref.function, HLY_W("Geometry"));
  const ParamSlot result = FindReturnParam(ref.function);
  if (!parameter.Found() || parameter.size != geometry.size || !result.Found()) return false;
  auto call = MakeParamBlock(ref.function);
  std::memcpy(call.get() + parameter.offset, block + geometry.offset, static_cast<std::size_t>(geometry.size));
  return ref.Call(call.get()) && ReadVector(vector, call.get() + result.offset, x, y);
}

// Carries the widget's local point (0, 0) through two calls: local to absolute desktop, then
// absolute to viewport. A widget whose corner is at desktop (500, 300), in a viewport that begins
// at (400, 200), comes out at (100, 100). The context object tells the second call which world's
// viewport is meant.
bool GeometryOriginInViewport(const std::uint8_t* block, ParamSlot geometry, UObject* context, double& x, double& y) {
  static LibraryLookup toAbsoluteLookup(HLY_W("/Script/UMG.SlateBlueprintLibrary:LocalToAbsolute"));
  static LibraryLookup toViewportLookup(HLY_W("/Script/UMG.SlateBlueprintLibrary:AbsoluteToViewport"));
  static StructLookup vectorLookup(HLY_W("/Script/CoreUObject.Vector2D"));
  const StaticFunctionRef toAbsolute = toAbsoluteLookup.Get();
  const StaticFunctionRef toViewport = toViewportLookup.Get();
  UStruct* vector = vectorLookup.Get();
  if (toAbsolute.function == nullptr || toViewport.function == nullptr || vector == nullptr || context == nullptr) {
    return false;
  }
  const ParamSlot g = FindParam(toAbsolute.function, HLY_W("Geometry"));
  const ParamSlot local = FindParam(toAbsolute.function, HLY_W("LocalCoordinate"));
  const ParamSlot desktop = FindReturnParam(toAbsolute.function);
  if (g.size != geometry.size || !local.Found() || !desktop.Found()) return false;
  auto first = MakeParamBlock(toAbsolute.function);
  std::memcpy(first.get() + g.offset, block + geometry.offset, static_cast<std::size_t>(geometry.size));
  const double zero = 0;
  // The corner is written field by field through the struct, as it is read back, so the code holds
  // no layout of the vector.
  if (!WriteFieldFromDoubles(vector, first.get() + local.offset, HLY_W("X"), 1, &zero) ||
      !WriteFieldFromDoubles(vector, first.get() + local.offset, HLY_W("Y"), 1, &zero) || !toAbsolute.Call(first.get())) {
    return false;
  }
  const ParamSlot worldContext = FindParam(toViewport.function, HLY_W("WorldContextObject"));
  const ParamSlot absolute = FindParam(toViewport.function, HLY_W("AbsoluteDesktopCoordinate"));
  // An output parameter, not the return value: the pixel position is read from the block after the
  // call.
  const ParamSlot pixel = FindParam(toViewport.function, HLY_W("PixelPosition"));
  // The first call's result is copied bytewise into the second call's argument, so both must have
  // one size.
  if (!worldContext.Found() || !absolute.Found() || !pixel.Found() || absolute.size != desktop.size) return false;
  auto second = MakeParamBlock(toViewport.function);
  PutParam(second.get(), worldContext, context);
  std::memcpy(second.get() + absolute.offset, first.get() + desktop.offset, static_cast<std::size_t>(desktop.size));
  return toViewport.Call(second.get()) && ReadVector(vector, second.get() + pixel.offset, x, y);
}

// The widget's last laid-out geometry in a fresh block; null when it could not be had.
std::unique_ptr<std::uint8_t[]> CachedGeometry(UObject* widget, ParamSlot& geometry) {
  // The returned block owns the geometry bytes, and the slot tells where in it they lie. The two
  // belong together: the slot's offset means nothing in the block of another function.
  UFunction* cached = FindFunction(HLY_W("/Script/UMG.Widget:GetCachedGeometry"));
  if (cached == nullptr || widget == nullptr) return nullptr;
  geometry = FindReturnParam(cached);
  if (!geometry.Found()) return nullptr;
  auto block = MakeParamBlock(cached);
  if (!CallGuarded(widget, cached, block.get())) return nullptr;
  return block;
}

}  // namespace

// Both outputs are cleared before the first check, so every early return leaves 0, 0 instead of
// the caller's old values.
bool ReadViewportSize(UObject* worldContext, std::int32_t& width, std::int32_t& height) {
  width = height = 0;
  if (worldContext == nullptr) return false;
  static LibraryLookup lookup(HLY_W("/Script/UMG.WidgetLayoutLibrary:GetViewportSize"));
  static StructLookup vectorLookup(HLY_W("/Script/CoreUObject.Vector2D"));
  const StaticFunctionRef ref = lookup.Get();
  UStruct* vector = vectorLookup.Get();
  if (ref.function == nullptr || vector == nullptr) return false;
  const ParamSlot context = FindParam(ref.function, HLY_W("WorldContextObject"));
  const ParamSlot result = FindReturnParam(ref.function);
  if (!context.Found() || !result.Found()) return false;
  auto block = MakeParamBlock(ref.function);
  PutParam(block.get(), context, worldContext);
  if (!ref.Call(block.get())) return false;
  double x = 0, y = 0;
  if (!ReadFieldAsDoubles(vector, block.get() + result.offset, HLY_W("X"), 1, &x) ||
      !ReadFieldAsDoubles(vector, block.get() + result.offset, HLY_W("Y"), 1, &y)) {
    return false;
  }
  // The fraction is cut off, not rounded: 1279.9 becomes 1279.
  width = static_cast<std::int32_t>(x);
  height = static_cast<std::int32_t>(y);
  return true;
}

float ReadViewportScale(UObject* worldContext) {
  if (worldContext == nullptr) return 1.0f;
  static LibraryLookup lookup(HLY_W("/Script/UMG.WidgetLayoutLibrary:GetViewportScale"));
  const StaticFunctionRef ref = lookup.Get();
  if (ref.function == nullptr) return 1.0f;
  const ParamSlot context = FindParam(ref.function, HLY_W("WorldContextObject"));
  const ParamSlot result = FindReturnParam(ref.function);
  // Only a four-byte result is accepted, since it is copied into a float below. A result of
  // another size falls back to 1.
  if (!context.Found() || result.size != 4) return 1.0f;
  auto block = MakeParamBlock(ref.function);
  PutParam(block.get(), context, worldContext);
  // Seeds the result slot, so that a call which returns without writing it reads as scale 1 and
  // not as whatever the block held.
  PutParam(block.get(), result, 1.0f);
  if (!ref.Call(block.get())) return 1.0f;
  float scale = 1.0f;
  std::memcpy(&scale, block.get() + result.offset, sizeof scale);
  // The comparison is also false for NaN, which therefore becomes 1 like zero and negative values.
  return scale > 0 ? scale : 1.0f;
}

// Unlike ReadViewportSize, leaves width and height as they were on failure, so callers have to
// look at the return value first.
bool GetWidgetPixelSize(UObject* widget, std::int32_t& width, std::int32_t& height) {
  static LibraryLookup absoluteSize(HLY_W("/Script/UMG.SlateBlueprintLibrary:GetAbsoluteSize"));
  ParamSlot geometry;
  const auto block = CachedGeometry(widget, geometry);
  double x = 0, y = 0;
  if (block == nullptr || !CallGeometryToVector(absoluteSize.Get(), block.get(), geometry, x, y)) return false;
  width = static_cast<std::int32_t>(x);
  height = static_cast<std::int32_t>(y);
  return true;
}

// Takes one cached geometry and derives all three readings from it, so they describe the same
// layout pass. The widget itself serves as the world context for the position.
WidgetGeometry ReadWidgetGeometry(UObject* widget) {
  static LibraryLookup absoluteSize(HLY_W("/Script/UMG.SlateBlueprintLibrary:GetAbsoluteSize"));
  static LibraryLookup localSize(HLY_W("/Script/UMG.SlateBlueprintLibrary:GetLocalSize"));
  WidgetGeometry g;
  ParamSlot geometry;
  const auto block = CachedGeometry(widget, geometry);
  if (block == nullptr) return g;
  // The three calls are made separately, not chained with &&, so one failure does not stop the
  // others. Some fields may then hold values while read is false; the result counts as complete
  // only when read is true.
  const bool a = CallGeometryToVector(absoluteSize.Get(), block.get(), geometry, g.absoluteX, g.absoluteY);
  const bool l = CallGeometryToVector(localSize.Get(), block.get(), geometry, g.localX, g.localY);
  const bool p = GeometryOriginInViewport(block.get(), geometry, widget, g.positionX, g.positionY);
  g.read = a && l && p;
  return g;
}

}  // namespace Halyard::Cef::Unreal
