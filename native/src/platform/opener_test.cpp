// The opener's contract, the same on every system: while a recorder is set
// it takes every call, with the target as UTF-8 text, and the system's
// opener is used again once it is cleared. How each system opens and reveals
// is tested in posix/ and windows/.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/platform.h"

namespace kelvra::platform {
namespace {

TEST(OpenerContractTest, TheRecorderTakesEachCallWithItsTargetAsUtf8Text) {
  std::vector<std::string> calls;
  set_opener_recorder([&](std::string_view kind, std::string_view target) {
    calls.push_back(std::string(kind) + ": " + std::string(target));
  });
  const fs::path item = temp_dir() / path_from_text("Apps") / path_from_text("caf\xC3\xA9.exe");
  ASSERT_TRUE(open_with_default("https://example.com/a b"));
  ASSERT_TRUE(reveal_in_file_manager(item));
  set_opener_recorder({});
  EXPECT_EQ(calls, (std::vector<std::string>{"open: https://example.com/a b",
                                             "reveal: " + path_text(item)}));
  EXPECT_TRUE(path_text(item).ends_with("caf\xC3\xA9.exe")) << path_text(item);
}

}  // namespace
}  // namespace kelvra::platform
