/*
 * Pins the wording and the inheritance of the Halyard error types. what() joins message and
 * parameter name, while message() and paramName() return them apart.
 */
#include "native/errors.hpp"

#include <gtest/gtest.h>

namespace {

TEST(Errors, ArgumentMessagesNameTheParameter) {
  Halyard::ArgumentException withName("Duplicate key found in BiMap", "t1");
  EXPECT_STREQ(withName.what(), "Duplicate key found in BiMap (Parameter 't1')");
  EXPECT_EQ(withName.message(), "Duplicate key found in BiMap");
  EXPECT_EQ(withName.paramName(), "t1");

  // Without a parameter name, no suffix is added.
  Halyard::ArgumentException bare("Bad value");
  EXPECT_STREQ(bare.what(), "Bad value");

  // The single argument is the parameter name; the text is fixed.
  Halyard::ArgumentNullException null("items");
  EXPECT_STREQ(null.what(), "Value cannot be null. (Parameter 'items')");
}

TEST(Errors, KindsAreCatchableByTheirBase) {
  EXPECT_THROW(throw Halyard::ArgumentOutOfRangeException("index"), Halyard::ArgumentException);
  EXPECT_THROW(throw Halyard::ObjectDisposedException("gone"), Halyard::InvalidOperationException);
  EXPECT_THROW(throw Halyard::InvalidDataException("bad"), Halyard::Exception);
}

}  // namespace
