// A test on a fresh UE4SS stand-in world with its lines captured: violations fail the test. The
// overlay's engine lookups of an earlier world are forgotten.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "hly/standin/ue4ss.h"
#include "hly/standin/violations.h"
#include "hly/text.h"
#include "overlay/src/unreal/UnrealCalls.h"

namespace hly::test {

class StandinWorldTest : public ::testing::Test {
 protected:
  void SetUp() override {
    standin::ue::Reset();
    standin::ue::SetGameThread();
    standin::ClearViolations();
    Halyard::Cef::Unreal::ForgetEngineLookups();
  }
  void TearDown() override {
    for (const auto& v : standin::Violations()) ADD_FAILURE() << "violation: " << v;
    standin::ClearViolations();
    standin::ue::Reset();
  }
  // Captured lines as "level|text" without the line feed.
  std::vector<std::string> Lines() const {
    std::vector<std::string> out;
    for (const auto& line : capture_.Lines()) {
      std::string text = hly::Utf16ToUtf8(line.text);
      if (!text.empty() && text.back() == '\n') text.pop_back();
      out.push_back(std::to_string(line.level) + "|" + text);
    }
    return out;
  }
  standin::ue::CaptureDevice capture_;
  standin::ue::ScopedDevices devices_{{&capture_}};
  standin::ue::WorldBuilder world_;
};

}  // namespace hly::test
