/*
 * Works out distances, angles and report texts from the older engine's coordinates, and converts
 * points to Unreal's axes and back. Compass angles go through Wrap360, so differences taken across
 * north still come out right. Headings and bearings run clockwise from north, while RelativeAngle
 * and YawFromHeading return signed angles in (-180, 180]. Coordinates are floats and are widened
 * to double before they are subtracted.
 */
#include "client/snippets/agent/AgentGeometry.h"

#include <fmt/format.h>

#include <cmath>

namespace Keel::GameAgent {
namespace {

constexpr double kDegreesPerRadian = 57.29577951308232;

// The remainder keeps the dividend's sign, so a negative one is lifted into [0, 360).
double Wrap360(double degrees) {
  const double a = std::fmod(degrees, 360.0);
  return a < 0 ? a + 360.0 : a;
}

// Nearest whole number, halves away from zero; printed without a sign on zero.
long long Whole(double v) { return std::llround(v); }

}  // namespace

double HeadingDegrees(float radians) { return Wrap360(static_cast<double>(radians) * kDegreesPerRadian); }

std::string CompassPoint(double degrees) {
  static const char* const kNames[] = {"N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE",
                                       "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW"};
  // Half a sector is added so that each name is centred on its direction: 350 gives 361.25,
  // wrapped to 1.25, which is sector 0, N.
  const double a = Wrap360(degrees + 11.25);
  // The modulo covers a tiny negative angle that Wrap360 lifts to exactly 360.0, which would
  // otherwise index entry 16.
  return kNames[static_cast<long long>(a / 22.5) % 16];
}

double BearingDegrees(const Point& from, const Point& to) {
  // The east difference goes first in atan2, so the angle starts at north and grows clockwise: due
  // east is 90.
  return Wrap360(std::atan2(static_cast<double>(to.X) - from.X, static_cast<double>(to.Y) - from.Y) *
                 kDegreesPerRadian);
}

double RelativeAngle(double a, double b) {
  const double c = Wrap360(b - a);
  return c > 180.0 ? c - 360.0 : c;
}

std::string DirectionText(double relativeAngle) {
  const double size = std::fabs(relativeAngle);
  if (size < 5.0) return "ahead";
  if (size > 175.0) return "behind";
  return fmt::format("{} degrees {}", Whole(size), relativeAngle > 0 ? "right" : "left");
}

double YawFromHeading(double compassDegrees) {
  // Yaw 0 points along +X, east, and KsrToUe flips Y, so north (0) becomes -90 and east (90)
  // becomes 0.
  const double a = Wrap360(compassDegrees - 90.0);
  return a > 180.0 ? a - 360.0 : a;
}

double PitchDegrees(const Point& from, const Point& to) {
  return std::atan2(static_cast<double>(to.Z) - from.Z, HorizontalDistance(from, to)) * kDegreesPerRadian;
}

double HorizontalDistance(const Point& a, const Point& b) {
  return std::hypot(static_cast<double>(b.X) - a.X, static_cast<double>(b.Y) - a.Y);
}

double UnitsToMetres(double units) { return units / UnitsPerMetre; }

UePoint KsrToUe(const Point& p) {
  return {static_cast<float>(p.X * UeUnitsPerKsrUnit), static_cast<float>(-p.Y * UeUnitsPerKsrUnit),
          static_cast<float>(p.Z * UeUnitsPerKsrUnit)};
}

Point UeToKsr(const UePoint& p) {
  return {static_cast<float>(p.X / UeUnitsPerKsrUnit), static_cast<float>(-p.Y / UeUnitsPerKsrUnit),
          static_cast<float>(p.Z / UeUnitsPerKsrUnit)};
}

std::string KsrPositionText(const Point& p) {
  return fmt::format("KSR[x {}, y {}, z {}]", Whole(p.X), Whole(p.Y), Whole(p.Z));
}

std::string UePositionText(const UePoint& p) {
  return fmt::format("UE(X={}, Y={}, Z={})", Whole(p.X), Whole(p.Y), Whole(p.Z));
}

std::string PositionText(const Point& p) { return UePositionText(KsrToUe(p)) + " " + KsrPositionText(p); }

std::string BearingText(double degrees) {
  // Rounding comes before wrapping, so 359.7 prints as 0 and not as 360.
  return fmt::format("{} degrees from north ({})", Whole(Wrap360(std::round(degrees))), CompassPoint(degrees));
}

}  // namespace Keel::GameAgent
