#include "net/version.h"

#include <gtest/gtest.h>

namespace kelvra::net {
namespace {

struct TextCase {
  const char* input;
  const char* expected;
};

TEST(StripVPrefix, TrimsUnicodeWhiteSpaceThenEveryLeadingV) {
  const TextCase cases[] = {
      {"v1.2.0", "1.2.0"},
      {"vV3", "3"},
      {"V1", "1"},
      {" v2.0 ", "2.0"},
      {"v 1.0", " 1.0"},              // only leading v's go; the space after stays
      {"\u00A0\u3000v2\u2029", "2"},  // no-break, ideographic and paragraph spaces
      {"\t\r\nv1\x0B\x0C", "1"},
      {"\u200Bv1", "\u200Bv1"},  // zero-width space is not white space
      {"1.0v", "1.0v"},
      {"vvv", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_v_prefix(c.input), c.expected) << c.input;
}

TEST(NormalizeVersion, PadsTheCoreToThreeParts) {
  const TextCase cases[] = {
      {"1", "1.0.0"},
      {"v1.2", "1.2.0"},
      {"2.0-beta.1", "2.0.0-beta.1"},
      {"3+build7", "3.0.0+build7"},
      {"1-rc+exp", "1.0.0-rc+exp"},
      {"1+b-2", "1.0.0+b-2"},  // the cut is at the "+", which comes first here
      {"1.2.3.4", "1.2.3.4"},
      {"1.2.", "1.2."},
      {"", ".0.0"},
      {"1..", "1.."},
      {"1.02", "1.02.0"},
      {" V7 ", "7.0.0"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_version(c.input), c.expected) << c.input;
}

struct SemVerCase {
  const char* text;
  bool valid;
};

TEST(ParseSemver, AcceptsOnlyTheStrictTextForm) {
  const SemVerCase cases[] = {
      {"0.0.0", true},
      {"1.2.3-alpha.1+build.007", true},
      {"1.0.0-x-y-z.--", true},
      {"1.0.0+0017", true},                 // leading zeros allowed in build metadata
      {"18446744073709551615.0.0", true},   // u64 max
      {"18446744073709551616.0.0", false},  // beyond u64
      {"01.0.0", false},
      {"1.0.0-01", false},  // leading zero in a numeric pre-release
      {"1.0.0-0a", true},   // not numeric, so allowed
      {"1.0.0-", false},
      {"1.0.0+", false},
      {"1.0.0-a..b", false},
      {"1.0.0+a_b", false},
      {"1.2.3.4", false},
      {"1.2", false},
      {"1.2.", false},
      {" 1.2.3", false},
      {"1.0.0-é", false},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_semver(c.text).has_value(), c.valid) << c.text;

  auto v = parse_semver("4.5.6-rc.2+exp.sha");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->major, 4u);
  EXPECT_EQ(v->minor, 5u);
  EXPECT_EQ(v->patch, 6u);
  EXPECT_EQ(v->pre, (std::vector<std::string>{"rc", "2"}));
  EXPECT_EQ(v->build, (std::vector<std::string>{"exp", "sha"}));
}

struct NewerCase {
  const char* candidate;
  const char* current;
  bool newer;
};

TEST(VersionIsNewer, Table) {
  const NewerCase cases[] = {
      {"1.2", "1.2.0", false},
      {"v1.10.0", "1.9.9", true},
      {"1.0.0", "1.0.0-beta", true},
      {"1.0.0-beta", "1.0.0", false},
      {"1.0.0-beta.11", "1.0.0-beta.2", true},
      {"1.0.0-alpha.beta", "1.0.0-alpha.1", true},
      {"1.0.0-alpha.1", "1.0.0-alpha", true},
      {"1.0.0-alpha", "1.0.0-alpha.1", false},
      {"1.0.0-beta", "1.0.0-alpha", true},
      {"1.0.0-alpha", "1.0.0-alphabet", false},  // a beginning ranks lower
      {"1.0.0-B", "1.0.0-a", false},             // ASCII: upper case before lower
      {"1.0.0+build2", "1.0.0", true},
      {"1.0.0", "1.0.0+build2", false},
      {"1.0.0+10", "1.0.0+9", true},
      {"1.0.0+007", "1.0.0+7", true},
      {"1.0.0+7", "1.0.0+007", false},
      {"1.0.0+a", "1.0.0+9", true},  // alphanumeric above numeric
      {"1.0.0+a.1", "1.0.0+a", true},
      {"1.0.0+b", "1.0.0+a.z", true},
      {"1.0.0-rc.1+2", "1.0.0-rc.1+1", true},
      {"1.0.0-rc.1+9", "1.0.0-rc.2", false},  // pre-release decides before build
      {"2.0.0", "10.0.0", false},
      {"18446744073709551615.0.0", "18446744073709551614.9.9", true},
      {"1.2.3.4", "1.2.3.4", false},
      {"1.2.3.4", "9.0.0", true},
      {"9.0.0", "1.2.3.4", true},
      {"1.02", "1.2", true},
      {"1.0 beta", "1.0 beta", false},
      {"0.17.0", "0.17.0", false},
      {"v0.17.0", "0.17", false},
      {"", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(version_is_newer(c.candidate, c.current), c.newer)
        << c.candidate << " vs " << c.current;
  }
}

TEST(VersionIsNewer, TextsThatAreNoSemverDifferBothWays) {
  const std::pair<const char*, const char*> pairs[] = {
      {"1.2.3.4", "1.2.3.5"}, {"nightly", "1.0.0"}, {"1.0.0-01", "1.0.0"}};
  for (const auto& [a, b] : pairs) {
    EXPECT_TRUE(version_is_newer(a, b)) << a << " vs " << b;
    EXPECT_TRUE(version_is_newer(b, a)) << b << " vs " << a;
  }
}

}  // namespace
}  // namespace kelvra::net
