#include "base/error.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kelvra {
namespace {

TEST(Error, TextIsMessageThenCausesOutermostFirst) {
  const Error inner = make_error("connection refused");
  const Error middle = make_error("error sending request", inner);
  const Error outer = middle.wrap("Couldn't download app.zip");
  EXPECT_EQ(error_to_string(outer),
            "Couldn't download app.zip: error sending request: connection refused");
  EXPECT_EQ(error_to_string(inner), "connection refused");
}

TEST(Error, OsErrorNamesSystemMessageAndCode) {
  EXPECT_EQ(error_to_string(os_error(ENOENT)), "No such file or directory (os error 2)");
  EXPECT_EQ(error_to_string(os_error(EACCES)), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace kelvra
