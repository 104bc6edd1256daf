// The environment's contract, the same on every system: a variable's value
// comes back whole in UTF-8, an empty one as empty, an unset one as none.
// Each system's known folders are tested in posix/ and windows/.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "testing/folder.h"

namespace kelvra::platform {
namespace {

TEST(EnvContractTest, ValuesComeBackWholeInUtf8) {
  const std::string long_value(5000, 'v');
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"KELVRA_TEST_PLAIN", "value"},
      {"KELVRA_TEST_EMPTY", ""},
      {"KELVRA_TEST_UNICODE", "caf\xC3\xA9 \xE2\x80\xA6 \xF0\x9F\x8E\xAC"},
      {"KELVRA_TEST_LONG", long_value},
      {"KELVRA_TEST_UNSET", std::nullopt},
  };
  for (const auto& [name, value] : cases) {
    testing::ScopedEnv scoped(name, value);
    EXPECT_EQ(env(name), value) << name;
  }
  // A value set and then emptied reads empty, not as the old one.
  testing::ScopedEnv set("KELVRA_TEST_CHANGED", "value");
  {
    testing::ScopedEnv empty("KELVRA_TEST_CHANGED", "");
    EXPECT_EQ(env("KELVRA_TEST_CHANGED"), "");
  }
  EXPECT_EQ(env("KELVRA_TEST_CHANGED"), "value");
}

}  // namespace
}  // namespace kelvra::platform
