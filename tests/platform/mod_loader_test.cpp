/*
 * Checks that the loader runs a library from a copy of its own: unloading unmaps that copy, a
 * reload gets a new path, and a missing source fails with an error text instead of loading.
 */
#include <gtest/gtest.h>

#include "hly/standin/ue4ss.h"
#include "hly/standin/violations.h"
#include "tests/support/beside_program.hpp"

namespace {

TEST(ModLoader, ReloadLeavesTheOldCopyUnmapped) {
  hly::standin::ue::ModLoader loader;
  ASSERT_TRUE(loader.Load(hly::test::besideProgram(HLY_TEST_MAIN_SO))) << loader.Error();
  // Saved before Unload, so the later checks do not depend on what CopyPath answers once nothing
  // is loaded.
  const std::string first = loader.CopyPath();
  EXPECT_TRUE(hly::standin::ue::IsMapped(first));
  EXPECT_NE(loader.Symbol("LogMessage"), nullptr);
  EXPECT_TRUE(loader.Unload());
  EXPECT_FALSE(hly::standin::ue::IsMapped(first));
  ASSERT_TRUE(loader.Load(hly::test::besideProgram(HLY_TEST_MAIN_SO))) << loader.Error();
  EXPECT_NE(loader.CopyPath(), first);
  EXPECT_TRUE(loader.Unload());
  EXPECT_TRUE(hly::standin::Violations().empty());
}

TEST(ModLoader, MissingLibraryIsAClearError) {
  hly::standin::ue::ModLoader loader;
  EXPECT_FALSE(loader.Load("/nonexistent/main.so"));
  EXPECT_NE(loader.Error().find("cannot copy"), std::string::npos);
}

}  // namespace
