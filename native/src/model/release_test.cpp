#include "model/release.h"

#include <gtest/gtest.h>

#include <string>

namespace kelvra::model {
namespace {

TEST(Release, OnlyTagNameAndSkippedKeys) {
  auto release = parse_release_answer(
      R"({"id":5,"author":{"login":"x","site_admin":false},"tag_name":"v1.0.0","name":null,)"
      R"("body":null,"assets":[{"name":"a.zip","id":9,"browser_download_url":"b","url":"u",)"
      R"("uploader":{"id":1}}]})");
  ASSERT_TRUE(release) << release.error().message;
  EXPECT_EQ(*release, (Release{"v1.0.0",
                               false,
                               std::nullopt,
                               std::nullopt,
                               std::nullopt,
                               {Asset{"a.zip", "b", "u", 0}}}));
}

TEST(Release, AssetDigestIsReadWhenGiven) {
  auto release = parse_release_answer(
      R"({"tag_name":"v2","assets":[{"name":"a.zip","browser_download_url":"b","url":"u",)"
      R"("size":3,"digest":"sha256:0abc"},{"name":"b.zip","browser_download_url":"b","url":"u",)"
      R"("digest":null}]})");
  ASSERT_TRUE(release) << release.error().message;
  ASSERT_EQ(release->assets.size(), 2u);
  EXPECT_EQ(release->assets[0].digest, "sha256:0abc");
  EXPECT_EQ(release->assets[1].digest, std::nullopt);
}

TEST(Release, AssetDigestThatIsNotATextReadsAsAbsent) {
  for (const std::string digest :
       {"5", "[\"sha256:0abc\"]", R"({"sha256":"0abc"})", "true", "1e400", R"("\ud800")"}) {
    auto release = parse_release_answer(
        R"({"tag_name":"v2","assets":[{"name":"a.zip","browser_download_url":"b","url":"u",)"
        R"("digest":)" +
        digest + R"(,"size":3}]})");
    ASSERT_TRUE(release) << digest << ": " << release.error().message;
    ASSERT_EQ(release->assets.size(), 1u);
    EXPECT_EQ(release->assets[0], (Asset{"a.zip", "b", "u", 3, std::nullopt})) << digest;
  }
  // Other keys GitHub may send need only be well-formed, as before.
  auto skipped = parse_release_list(
      R"([{"tag_name":"v2","reactions":{"rate":1e400,"who":"\ud83d"},"assets":[{"name":"a.zip",)"
      R"("label":"\udc00","browser_download_url":"b","url":"u","weight":-1e99999999999}]}])");
  ASSERT_TRUE(skipped) << skipped.error().message;
  EXPECT_EQ(skipped->at(0).assets.at(0), (Asset{"a.zip", "b", "u", 0, std::nullopt}));
  // Given twice, whatever the values, it reads as absent too.
  auto twice = parse_release_list(
      R"([{"tag_name":"v2","assets":[{"name":"a.zip","browser_download_url":"b","url":"u",)"
      R"("digest":"sha256:00","digest":"sha256:11"}]}])");
  ASSERT_TRUE(twice) << twice.error().message;
  EXPECT_EQ(twice->at(0).assets.at(0).digest, std::nullopt);
}

TEST(Release, Faults) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"name":"x"})", "missing field `tag_name` at line 1 column 12"},
      {R"({"tag_name":"v","draft":null})",
       "invalid type: null, expected a boolean at line 1 column 28"},
      {R"({"tag_name":"v","tag_name":"v"})", "duplicate field `tag_name` at line 1 column 26"},
      {R"({"tag_name":"v","assets":[{}]})", "missing field `name` at line 1 column 28"},
      {R"({"tag_name":"v","assets":[{"name":"n"}]})",
       "missing field `browser_download_url` at line 1 column 38"},
      {R"({"tag_name":"v","assets":[{"name":"n","browser_download_url":"b"}]})",
       "missing field `url` at line 1 column 65"},
      {R"({"tag_name":"v","assets":[{"name":"n","browser_download_url":"b","url":"u","size":-1}]})",
       "invalid value: integer `-1`, expected u64 at line 1 column 84"},
      {R"({"tag_name":"v","assets":[{"name":"n","browser_download_url":"b","url":"u","size":1.5}]})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 85"},
      {R"({"tag_name":"v","assets":[{"name":"n","browser_download_url":"b","url":"u","size":null}]})",
       "invalid type: null, expected u64 at line 1 column 86"},
      {R"({"tag_name":"v","assets":null})",
       "invalid type: null, expected a sequence at line 1 column 29"},
      {"true", "invalid type: boolean `true`, expected struct Release at line 1 column 4"},
  };
  for (const Case& c : cases) {
    auto release = parse_release_answer(c.text);
    ASSERT_FALSE(release) << c.text;
    EXPECT_EQ(error_to_string(release.error()), c.error) << c.text;
  }
}

TEST(Release, Lists) {
  auto empty = parse_release_list(" [ ] ");
  ASSERT_TRUE(empty) << empty.error().message;
  EXPECT_TRUE(empty->empty());

  auto list = parse_release_list(
      R"([{"tag_name":"v2","draft":true,"assets":[{"name":"n","browser_download_url":"b",)"
      R"("url":"u","size":18446744073709551615}]},{"tag_name":"v1","published_at":"2024-01-01T00:00:00Z"}])");
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->size(), 2u);
  EXPECT_TRUE((*list)[0].draft);
  EXPECT_EQ((*list)[0].assets.at(0).size, UINT64_MAX);
  EXPECT_EQ((*list)[1].published_at, "2024-01-01T00:00:00Z");

  auto one_bad = parse_release_list(R"([{"tag_name":"v2"},{"name":"v1"}])");
  ASSERT_FALSE(one_bad);
  EXPECT_EQ(one_bad.error().message, "missing field `tag_name` at line 1 column 32");
  auto object = parse_release_list(R"({"tag_name":"v2"})");
  ASSERT_FALSE(object);
  EXPECT_EQ(object.error().message, "invalid type: map, expected a sequence at line 1 column 0");
}

}  // namespace
}  // namespace kelvra::model
