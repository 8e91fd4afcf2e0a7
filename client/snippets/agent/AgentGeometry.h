// Conversions between the older engine's coordinates and Unreal's, distances, angles and the short
// texts the agent's reports use for positions and directions. Pure functions, callable anywhere.
#pragma once

#include <string>

namespace Keel::GameAgent {

// Engine units: +x east, +y north, z up.
struct Point {
  float X = 0;
  float Y = 0;
  float Z = 0;
};

struct UePoint {
  float X = 0;
  float Y = 0;
  float Z = 0;
};

inline constexpr double UeUnitsPerKsrUnit = 1.42875;
inline constexpr double UnitsPerMetre = 70.0;

// Angles are degrees unless named otherwise; headings and bearings in [0, 360), 0 north, clockwise.
double HeadingDegrees(float radians);
std::string CompassPoint(double degrees);
double BearingDegrees(const Point& from, const Point& to);
// In (-180, 180]; positive when b is clockwise (to the right) of a.
double RelativeAngle(double a, double b);
std::string DirectionText(double relativeAngle);
double YawFromHeading(double compassDegrees);
double PitchDegrees(const Point& from, const Point& to);
double HorizontalDistance(const Point& a, const Point& b);
double UnitsToMetres(double units);

UePoint KsrToUe(const Point& p);
Point UeToKsr(const UePoint& p);
std::string KsrPositionText(const Point& p);
std::string UePositionText(const UePoint& p);
std::string PositionText(const Point& p);
// "{} degrees from north ({})" for a bearing in [0, 360).
std::string BearingText(double degrees);

}  // namespace Keel::GameAgent
