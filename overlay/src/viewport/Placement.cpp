/*
 * Turns a placement, given as anchors (fractions of the viewport) plus pixel offsets, into a UMG
 * slot layout and into a pixel size. Both results go through FarOffset, so the slot and the size
 * follow the same anchor rule.
 */
#include "overlay/src/viewport/Placement.h"

namespace Halyard::Cef::Unreal {

const std::array<ViewportPlacement, 5> kNamedPlacements = {{
    {0, 0, 1, 1, 0, 0, 0, 0},
    {0, 0, 1, 1, 40, 40, -40, -40},
    {1, 0, 1, 0, -420, 20, -20, 320},
    {0.5f, 0.5f, 0.5f, 0.5f, -400, -300, 400, 300},
    {1, 0, 1, 1, -400, 0, 0, 0},
}};

namespace {

// On an axis whose anchors coincide the far offset is the size; on a stretched axis it is the inset
// from the maximum anchor, as the engine's slot offsets define them.
float FarOffset(float anchorMin, float anchorMax, float offsetMin, float offsetMax) {
  // With both anchors at 1 and offsets -420 and -20 the result is a size of 400; with anchors 0
  // and 1 and a far offset of -40 it is an inset of 40.
  return anchorMin == anchorMax ? offsetMax - offsetMin : -offsetMax;
}

std::int32_t AxisSize(float anchorMin, float anchorMax, float offsetMin, float offsetMax, std::int32_t extent) {
  const float r = FarOffset(anchorMin, anchorMax, offsetMin, offsetMax);
  if (anchorMin == anchorMax) return static_cast<std::int32_t>(r);
  const double w = extent;
  // Anchors 0 and 1 with offsets 40 and -40 on 1920 pixels give 1920 - 40 - 40 = 1840.
  return static_cast<std::int32_t>(static_cast<double>(anchorMax) * w -
                                   (static_cast<double>(offsetMin) + static_cast<double>(anchorMin) * w) - r);
}

}  // namespace

SlotLayout ViewportSlotLayout(const ViewportPlacement& p, float scale) {
  const float s = scale > 0 ? scale : 1.0f;
  SlotLayout layout;
  layout.anchorMinX = p.anchorMinX;
  layout.anchorMinY = p.anchorMinY;
  layout.anchorMaxX = p.anchorMaxX;
  layout.anchorMaxY = p.anchorMaxY;
  // Offsets go from pixels to slate units, so 40 pixels at scale 2 become 20; anchors are
  // fractions and stay unscaled.
  layout.offsetLeft = p.offsetMinX / s;
  layout.offsetTop = p.offsetMinY / s;
  layout.offsetRight = FarOffset(p.anchorMinX, p.anchorMaxX, p.offsetMinX, p.offsetMaxX) / s;
  layout.offsetBottom = FarOffset(p.anchorMinY, p.anchorMaxY, p.offsetMinY, p.offsetMaxY) / s;
  return layout;
}

ViewportSize PlacedSize(const ViewportPlacement& p, ViewportSize viewport) {
  if (viewport.width <= 0 || viewport.height <= 0) return {};
  return {AxisSize(p.anchorMinX, p.anchorMaxX, p.offsetMinX, p.offsetMaxX, viewport.width),
          AxisSize(p.anchorMinY, p.anchorMaxY, p.offsetMinY, p.offsetMaxY, viewport.height)};
}

}  // namespace Halyard::Cef::Unreal
