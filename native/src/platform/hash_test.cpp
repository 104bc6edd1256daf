#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"

namespace kelvra::platform {
namespace {

std::string digest_of(const std::vector<std::string>& pieces) {
  auto sha = Sha256::start();
  EXPECT_TRUE(sha);
  for (const std::string& piece : pieces) sha->update(piece);
  return sha->finish_hex();
}

TEST(Sha256Test, KnownDigestsWholeAndInPieces) {
  struct Case {
    std::vector<std::string> pieces;
    std::string hex;
  };
  const Case cases[] = {
      {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {{"abc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{"a", "", "bc"}, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {{std::string(1000000, 'a')},
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) EXPECT_EQ(digest_of(c.pieces), c.hex);
}

TEST(Sha256Test, MovedDigestKeepsItsBytes) {
  auto sha = Sha256::start();
  ASSERT_TRUE(sha);
  sha->update("ab");
  Sha256 moved = std::move(*sha);
  moved.update("c");
  EXPECT_EQ(moved.finish_hex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace kelvra::platform
