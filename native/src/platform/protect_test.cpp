// The data protection's contract, the same on every system: what is sealed
// for the user comes back whole, as Base64 text that does not hold it, under
// a fresh nonce each time, and text that was not sealed so is refused. Each
// system's own forms (POSIX: the key file; Windows: DPAPI) have tests of
// their own in posix/ and windows/.
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "platform/platform.h"
#include "testing/folder.h"

namespace kelvra::platform {
namespace {

class ProtectContractTest : public ::testing::Test {
 protected:
  testing::TempFolder folder_;
  // Where the system keeps a key file (POSIX), it goes to the test's folder.
  testing::ScopedEnv key_home_{"XDG_DATA_HOME", path_text(folder_.path())};
};

TEST_F(ProtectContractTest, SecretsComeBackAndTheProtectedTextIsBase64WithoutThem) {
  const std::string secrets[] = {"", "gho_16C7e42F292c6912E7710c838347Ae178B4a",
                                 "caf\xC3\xA9 \xE2\x80\xA6", std::string(1000, 'k')};
  for (const std::string& secret : secrets) {
    auto sealed = protect_for_user(secret);
    ASSERT_TRUE(sealed) << error_to_string(sealed.error());
    EXPECT_TRUE(std::regex_match(
        *sealed, std::regex("([A-Za-z0-9+/]{4})*([A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?")))
        << *sealed;
    if (!secret.empty()) {
      EXPECT_EQ(sealed->find(secret), std::string::npos);
    }
    EXPECT_EQ(unprotect_for_user(*sealed), Result<std::string>(secret));
  }
}

TEST_F(ProtectContractTest, TheSameSecretNeverSealsToTheSameText) {
  auto first = protect_for_user("same");
  auto second = protect_for_user("same");
  ASSERT_TRUE(first && second);
  EXPECT_NE(*first, *second);
  EXPECT_EQ(unprotect_for_user(*first), Result<std::string>("same"));
  EXPECT_EQ(unprotect_for_user(*second), Result<std::string>("same"));
}

TEST_F(ProtectContractTest, TextNotSealedForThisUserIsRefused) {
  auto sealed = protect_for_user("gho_secret");
  ASSERT_TRUE(sealed);
  // A changed byte near the end, where every system keeps the sealed bytes
  // and their signature.
  std::string end = *sealed;
  end[end.size() - 10] = end[end.size() - 10] == 'A' ? 'B' : 'A';
  for (const std::string& text : {end, std::string("gho_plainTokenStoredByHand"),
                                  std::string("not base64!"), std::string("AAAA")}) {
    auto opened = unprotect_for_user(text);
    EXPECT_FALSE(opened) << text;
  }
}

}  // namespace
}  // namespace kelvra::platform
