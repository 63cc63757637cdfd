/*
 * Checks that a result tests true when it holds a value and false when it holds an error, and that
 * an error's kind, code, message and debug text come out exactly.
 */
#include "libs/zul_common/src/result.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace zul_common {
namespace {

TEST(ResultTest, CarriesValueOrError) {
  Result<int> ok = 5;
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, 5);

  Result<int> bad = Error::io(ErrorKind::InvalidData, "Too big packet");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Too big packet");
  EXPECT_EQ(bad.error().kind(), ErrorKind::InvalidData);
  EXPECT_EQ(bad.error().debug(), "Custom { kind: InvalidData, error: \"Too big packet\" }");
}

TEST(ResultTest, OsErrorsKeepKindCodeAndText) {
  Error e = Error::from_errno(ENOENT);
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_EQ(e.os_code(), ENOENT);
  EXPECT_EQ(e.message(), "No such file or directory (os error 2)");
  EXPECT_EQ(e.debug(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");

  // An error made from text alone prints as that text in quotes, with no kind around it.
  Result<void> v = Error::msg("deadline has elapsed");
  EXPECT_FALSE(v);
  EXPECT_EQ(v.error().debug(), "\"deadline has elapsed\"");
  EXPECT_TRUE(Ok());
}

}  // namespace
}  // namespace zul_common
