// Where an overlay viewport sits in the game viewport: the named placements, the viewport slot
// layout a placement becomes at a UI scale, and the pixel size it covers.
#pragma once

#include <array>
#include <cstdint>

#include "overlay/src/viewport/ViewportInterfaces.h"

namespace Halyard::Cef::Unreal {

// A UMG slot layout as the overlay writes it, field by field, into engine structs.
struct SlotLayout {
  double anchorMinX = 0, anchorMinY = 0, anchorMaxX = 0, anchorMaxY = 0;
  float offsetLeft = 0, offsetTop = 0, offsetRight = 0, offsetBottom = 0;
  double alignmentX = 0, alignmentY = 0;
};

// The built-in placements; row 0 (the whole viewport) is also a new target's placement.
extern const std::array<ViewportPlacement, 5> kNamedPlacements;

// The viewport slot for a placement at UI scale `scale` (pixels per slate unit; 1 unless above 0).
SlotLayout ViewportSlotLayout(const ViewportPlacement& placement, float scale);
// The pixel size the placement covers in a viewport of `viewport` pixels; 0 x 0 for an unknown size.
ViewportSize PlacedSize(const ViewportPlacement& placement, ViewportSize viewport);

}  // namespace Halyard::Cef::Unreal
