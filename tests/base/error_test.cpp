/*
 * Checks how errors are wrapped and how Result and Status carry success or an Error. The wrapping
 * tests build chains with Error::wrap, then look at the joined message and at what can still be
 * found through the causes.
 */
#include "base/error.h"

#include <gtest/gtest.h>

#include "base/result.h"

namespace nozzlefetch::base {
namespace {

TEST(ErrorTest, WrappingRendersPrefixAndKeepsCause) {
  Error leaf("disk full", std::make_error_code(std::errc::no_space_on_device));
  Error wrapped = Error::wrap("write local file", leaf);
  EXPECT_EQ(wrapped.message(), "write local file: disk full");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->code(), std::make_error_code(std::errc::no_space_on_device));
  EXPECT_FALSE(isCancelled(wrapped));
}

TEST(ErrorTest, CancellationIsRecognisedThroughAnyWrapping) {
  Error err = cancelledError();
  EXPECT_EQ(err.message(), "context canceled");
  // Each round wraps the previous error, so the text gains five prefixes while the cancellation
  // mark lies five causes down.
  for (int i = 0; i < 5; ++i) err = Error::wrap("layer", err);
  EXPECT_TRUE(isCancelled(err));
  EXPECT_EQ(err.message(), "layer: layer: layer: layer: layer: context canceled");
  // The same text without the marker is not a cancellation.
  EXPECT_FALSE(isCancelled(Error("context canceled")));
}

TEST(ResultTest, HoldsValueOrError) {
  Result<int> good(7);
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  Result<int> bad(Error("nope"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  // A Status made without an error means success.
  Status fine;
  EXPECT_TRUE(fine.ok());
  // This form compiles only while an Error converts to a Status implicitly.
  Status failed = Error("broken");
  EXPECT_EQ(failed.error().message(), "broken");
}

}  // namespace
}  // namespace nozzlefetch::base
