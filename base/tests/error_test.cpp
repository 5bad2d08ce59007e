#include "base/error.hpp"

#include <cerrno>

#include <gtest/gtest.h>

namespace vornalith::base {
namespace {

TEST(Error, DiagnosticText) {
  EXPECT_EQ(Error("alone").diagnostic(), "alone");
  EXPECT_EQ(Error("a").context("top").diagnostic(), "top\n\nCaused by:\n    a");
  EXPECT_EQ(Error("two\nlines").context("b").context("top").exit_text(),
            "Error: top\n\nCaused by:\n    0: b\n    1: two\n       lines\n");
  EXPECT_EQ(Error("a").context("b").joined(), "b: a");
}

TEST(Error, OsErrorTextAndCodeSurviveContext) {
  Error e = os_error(ENOENT).context("read /x");
  EXPECT_EQ(e.joined(), "read /x: No such file or directory (os error 2)");
  EXPECT_EQ(e.os_code(), ENOENT);
  EXPECT_EQ(os_error(std::make_error_code(std::errc::permission_denied)).message(),
            "Permission denied (os error 13)");
  EXPECT_EQ(Error("plain").os_code(), 0);
}

TEST(Result, VoidCarriesSuccessOrError) {
  Result<void> fine;
  EXPECT_TRUE(fine.ok());
  Result<void> failed = Error("no");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "no");
}

}  // namespace
}  // namespace vornalith::base
