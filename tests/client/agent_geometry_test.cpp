/*
 * Checks the agent's JSON writing, angle arithmetic and position texts against exact expected
 * results. The cases run as tables, and each loop streams the input or the expected text into the
 * failure message, so a broken row names itself. Many rows sit on a rounding edge or a sector
 * border, where a small change to a formula shows first.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <numbers>
#include <string>

#include "client/snippets/agent/AgentGeometry.h"
#include "client/snippets/agent/AgentJson.h"

namespace {

using namespace Keel::GameAgent;

TEST(AgentJson, QuotesEveryControlByte) {
  struct Case {
    std::string text;
    std::string json;
  };
  // The texts with odd bytes pass their length, because std::string would otherwise stop at the
  // NUL and keep only "a". The space after \x7f ends that escape; without it the letters of "caf"
  // would be read as more hex digits.
  const Case cases[] = {
      {"", "\"\""},
      {"say \"hi\"\tnow", "\"say \\\"hi\\\"\\tnow\""},
      {std::string("\x1b", 1), "\"\\u001b\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {"\r\n\\\x1f", "\"\\r\\n\\\\\\u001f\""},
      {"\x7f caf\xc3\xa9 /", "\"\x7f caf\xc3\xa9 /\""},  // DEL and multi-byte UTF-8 pass unchanged
  };
  for (const Case& c : cases) EXPECT_EQ(JsonQuote(c.text), c.json) << c.json;
}

TEST(AgentJson, StringArrays) {
  EXPECT_EQ(JsonStringArray({}), "[]");
  EXPECT_EQ(JsonStringArray({"a"}), "[\"a\"]");
  EXPECT_EQ(JsonStringArray({"door", "", "say \"x\""}), "[\"door\", \"\", \"say \\\"x\\\"\"]");
}

TEST(AgentJson, NumbersToThreeDecimals) {
  struct Case {
    double value;
    const char* text;
  };
  // Values round to the nearest thousandth, halves away from zero, and trailing zeros are dropped:
  // 1234.5678 gives 1234.568. A tiny negative keeps its sign as -0, which is still valid JSON.
  const Case cases[] = {
      {0.12345, "0.123"}, {0.0004, "0"},         {-0.0004, "-0"},         {0.5, "0.5"},     {1.0, "1"},
      {0.0005, "0.001"},  {-0.0005, "-0.001"},  {1234.5678, "1234.568"}, {-2.25, "-2.25"},
      {0.001, "0.001"},  // "1e-03" is as long: fixed wins
      // Not numbers in JSON: null keeps the text valid.
      {std::nan(""), "null"}, {INFINITY, "null"}, {-INFINITY, "null"},
      // Scaling by 1000 overflows here; the value itself is written.
      {1.7e308, "1.7e+308"}, {-1e306, "-1e+306"},
  };
  for (const Case& c : cases) EXPECT_EQ(JsonNumber(c.value), c.text) << c.value;
}

TEST(AgentGeometry, AnglesAndCompass) {
  EXPECT_NEAR(HeadingDegrees(static_cast<float>(-std::numbers::pi / 2)), 270.0, 1e-4);
  EXPECT_NEAR(HeadingDegrees(static_cast<float>(std::numbers::pi)), 180.0, 1e-4);

  struct Compass {
    double degrees;
    const char* name;
  };
  // Each of the sixteen sectors is 22.5 degrees wide, centred on its point, and owns its lower
  // border: N runs from 348.75 up to but not including 11.25. Angles wrap first, so 765 counts as
  // 45.
  const Compass points[] = {{11.24, "N"},   {11.25, "NNE"}, {359, "N"},     {180, "S"},  {348.74, "NNW"},
                            {348.75, "N"},  {-90, "W"},     {720 + 45, "NE"}, {258.75, "W"}, {258.7, "WSW"}};
  for (const Compass& c : points) EXPECT_EQ(CompassPoint(c.degrees), c.name) << c.degrees;

  struct Relative {
    double a, b, angle;
  };
  // The turn from the first heading to the second is wrapped to above -180 and up to 180: 350 to
  // 10 is -340, which becomes 20. An exact half turn is 180 in both directions.
  const Relative relatives[] = {{350, 10, 20}, {10, 350, -20}, {0, 180, 180}, {180, 0, 180}, {90, -90, 180},
                                {0, 181, -179}, {45, 45, 0}};
  for (const Relative& r : relatives) EXPECT_DOUBLE_EQ(RelativeAngle(r.a, r.b), r.angle) << r.a << " " << r.b;

  struct Direction {
    double angle;
    const char* text;
  };
  const Direction directions[] = {{4.9, "ahead"},  {-4.9, "ahead"}, {-175.5, "behind"}, {175.1, "behind"},
                                  {5, "5 degrees right"}, {-90.5, "91 degrees left"}, {90.4, "90 degrees right"},
                                  {175, "175 degrees right"}};
  for (const Direction& d : directions) EXPECT_EQ(DirectionText(d.angle), d.text) << d.angle;

  struct Bearing {
    double degrees;
    const char* text;
  };
  // The compass name is taken before rounding: 11.3 prints as 11 but is NNE, since the border is
  // 11.25. A number that rounds up to 360 prints as 0.
  const Bearing bearings[] = {{359.6, "0 degrees from north (N)"}, {11.3, "11 degrees from north (NNE)"},
                              {0, "0 degrees from north (N)"}, {269.5, "270 degrees from north (W)"}};
  for (const Bearing& b : bearings) EXPECT_EQ(BearingText(b.degrees), b.text) << b.degrees;

  struct Yaw {
    double heading, yaw;
  };
  // Yaw is the heading less 90, wrapped to above -180: 300 gives 210, then -150.
  const Yaw yaws[] = {{0, -90}, {90, 0}, {180, 90}, {270, 180}, {300, -150}};
  for (const Yaw& y : yaws) EXPECT_DOUBLE_EQ(YawFromHeading(y.heading), y.yaw) << y.heading;
}

TEST(AgentGeometry, PointsDistancesAndTexts) {
  const Point origin{0, 0, 0};
  EXPECT_DOUBLE_EQ(BearingDegrees(origin, {0, 100, 0}), 0);
  EXPECT_DOUBLE_EQ(BearingDegrees(origin, {100, 0, 0}), 90);
  EXPECT_DOUBLE_EQ(BearingDegrees(origin, {0, -100, 0}), 180);
  EXPECT_DOUBLE_EQ(BearingDegrees(origin, {-100, 0, 0}), 270);

  EXPECT_DOUBLE_EQ(HorizontalDistance({1, 2, 50}, {4, 6, -50}), 5);
  EXPECT_NEAR(PitchDegrees(origin, {100, 0, 100}), 45, 1e-9);
  EXPECT_NEAR(PitchDegrees(origin, {0, 100, -100}), -45, 1e-9);
  EXPECT_DOUBLE_EQ(UnitsToMetres(140), 2);

  // One game unit is 1.42875 Unreal units and Y changes sign; the way back must undo both.
  const UePoint ue = KsrToUe({100, 200, 300});
  EXPECT_FLOAT_EQ(ue.X, 142.875f);
  EXPECT_FLOAT_EQ(ue.Y, -285.75f);
  EXPECT_FLOAT_EQ(ue.Z, 428.625f);
  const Point back = UeToKsr(ue);
  EXPECT_FLOAT_EQ(back.X, 100);
  EXPECT_FLOAT_EQ(back.Y, 200);
  EXPECT_FLOAT_EQ(back.Z, 300);

  EXPECT_EQ(PositionText({100, 200, 300}), "UE(X=143, Y=-286, Z=429) KSR[x 100, y 200, z 300]");
  // Halves round away from zero, and -0.4 prints as 0 without a sign.
  EXPECT_EQ(KsrPositionText({-0.4f, 2.5f, -2.5f}), "KSR[x 0, y 3, z -3]");
  EXPECT_EQ(UePositionText({0.5f, -1.49f, 1e6f}), "UE(X=1, Y=-1, Z=1000000)");
}

}  // namespace
