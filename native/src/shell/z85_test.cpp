#include "shell/z85.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace kelvra::shell {
namespace {

using Bytes = std::vector<unsigned char>;

TEST(Z85, EncodesAndDecodesKnownTexts) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      // The reference vector of the ZeroMQ Base-85 specification.
      {{0x86, 0x4F, 0xD2, 0x6F, 0xB5, 0x59, 0xF7, 0x5B}, "HelloWorld"},
      {{0, 0, 0, 0}, "00000"},
      {{0xFF, 0xFF, 0xFF, 0xFF}, "%nSc0"},
      {{}, ""},
  };
  for (const auto& [bytes, text] : cases) {
    EXPECT_EQ(z85_encode(bytes), text);
    EXPECT_EQ(z85_decode(text), bytes) << text;
  }
}

TEST(Z85, RefusesBadLengthsCharactersAndOverflow) {
  EXPECT_EQ(error_to_string(z85_encode(Bytes{1, 2, 3}).error()),
            "z85 needs a multiple of 4 bytes, not 3");
  EXPECT_EQ(error_to_string(z85_decode("Hell").error()),
            "z85 needs a multiple of 5 characters, not 4");
  EXPECT_EQ(error_to_string(z85_decode("Hell\"").error()), "invalid z85 character at 4");
  EXPECT_EQ(error_to_string(z85_decode("00000%nSc1").error()), "z85 group at 5 exceeds 32 bits");
}

TEST(BridgeKey, IsTwentyCharactersOfSixteenFreshBytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 16; ++i) {
    auto key = make_bridge_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), 20u);
    auto bytes = z85_decode(*key);
    ASSERT_TRUE(bytes) << *key;
    EXPECT_EQ(bytes->size(), 16u);
    seen.insert(*key);
  }
  EXPECT_EQ(seen.size(), 16u);
}

}  // namespace
}  // namespace kelvra::shell
