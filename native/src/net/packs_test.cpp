#include "net/packs.h"

#include <gtest/gtest.h>

#include "testing/loopback_fixture.h"

namespace kelvra::net {
namespace {

model::Release release(std::string tag, std::optional<std::string> name = std::nullopt,
                       std::optional<std::string> body = std::nullopt) {
  model::Release r;
  r.tag_name = std::move(tag);
  r.name = std::move(name);
  r.body = std::move(body);
  return r;
}

using testing::ids;

std::vector<std::string> names(const std::vector<model::AppEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& entry : entries) out.push_back(entry.name);
  return out;
}

TEST(PackTag, MatchesOnlyWholePackTags) {
  struct Case {
    std::string tag;
    std::optional<PackTag> expected;
  };
  const Case cases[] = {
      {"lut-warm-v1.2.0", PackTag{"lut", "warm"}},
      {"fusion-title-kit-v2.0.10", PackTag{"fusion", "title-kit"}},
      // The slug is as short as the rest allows, so it may hold "-v".
      {"lut-a-v2-v1.0.0", PackTag{"lut", "a-v2"}},
      // Any decimal digit counts, not only ASCII ones (ARABIC-INDIC ONE).
      {"lut-warm-v\u0661.2.0", PackTag{"lut", "warm"}},
      {"LUT-warm-v1.2.0", std::nullopt},
      {"lut-Warm-v1.2.0", std::nullopt},
      {"lut-warm-v1.2", std::nullopt},
      {"lut-warm-1.2.0", std::nullopt},
      {"lut-warm-v1.2.0-beta", std::nullopt},
      {"lut-warm-v1.2.0\n", std::nullopt},
      {" lut-warm-v1.2.0", std::nullopt},
      {"lut--v1.2.0", std::nullopt},
      {"blender-warm-v1.2.0", std::nullopt},
      {"v0.17.0", std::nullopt},
  };
  for (const Case& c : cases) {
    auto found = match_pack_tag(c.tag);
    ASSERT_TRUE(found) << error_to_string(found.error());
    EXPECT_EQ(*found, c.expected) << c.tag;
  }
}

TEST(PackName, TitleUnlessBlank) {
  struct Case {
    std::optional<std::string> title;
    std::string expected;
  };
  const Case cases[] = {
      {"Warm Looks", "Warm Looks"},
      {"  Warm  ", "  Warm  "},  // kept as written, spaces included
      {"   ", "warm"},
      {"\t\n\u3000", "warm"},  // Unicode white space too
      {"", "warm"},
      {std::nullopt, "warm"},
  };
  for (const Case& c : cases) EXPECT_EQ(pack_name(c.title, "warm"), c.expected);
}

TEST(PackTagline, FirstLineWithTextWithoutLeadingHashesAndSpaces) {
  struct Case {
    std::optional<std::string> body;
    std::string expected;
  };
  const Case cases[] = {
      {"## Warm look\r\n\r\nMore text", "Warm look"},
      {"\n\n  #  Title  \nnext", "Title  "},
      {"\t# Title\nnext", "\t# Title"},
      // A line of only "#" is the first with text, so nothing is left of it.
      {"#\n## Second\n", ""},
      {"# a # b", "a # b"},
      {"last line\r", "last line\r"},  // a CR without LF belongs to the line
      {"\r\n \t\r\n", ""},
      {"", ""},
      {std::nullopt, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(pack_tagline(c.body), c.expected) << c.body.value_or("(none)");
  }
}

TEST(PackEntry, LutPackFieldByField) {
  const model::AppEntry entry =
      pack_entry({"lut", "warm"}, release("lut-warm-v1.2.0", "Warm Looks", "# Golden hour"));

  model::AppEntry expected;
  expected.id = "pack-lut-warm";
  expected.name = "Warm Looks";
  expected.stage = "luts";
  expected.tagline = "Golden hour";
  expected.accent = "#C9A227";
  expected.kind = "installable";
  expected.repo = "Kelvra/kelvra";
  expected.requires_ = {"DaVinci Resolve"};
  expected.tag_prefix = "lut-warm-v";
  model::Component component;
  component.id = "pack";
  component.label = "LUTs";
  component.type = "files";
  component.assets = {{"any", R"((?i)\.zip$)"}};
  component.map = {{"LUT", "resolve_lut", "Kelvra/Warm Looks"}};
  expected.components = {component};
  EXPECT_EQ(entry, expected);
}

TEST(PackEntry, FusionPackHasSixRulesUnderItsName) {
  const model::AppEntry entry =
      pack_entry({"fusion", "retro"}, release("fusion-retro-v1.0.0", "Retro Titles"));
  EXPECT_EQ(entry.id, "pack-fusion-retro");
  EXPECT_EQ(entry.stage, "fusion");
  EXPECT_EQ(entry.accent, "#9B6BF2");
  EXPECT_EQ(entry.tagline, "");
  EXPECT_EQ(entry.tag_prefix, "fusion-retro-v");
  ASSERT_EQ(entry.components.size(), 1u);
  EXPECT_EQ(entry.components[0].label, "Fusion Tools");
  const std::vector<model::MapRule> rules = {
      {"Templates", "resolve_templates", "Retro Titles"},
      {"Titles", "resolve_titles", "Retro Titles"},
      {"Effects", "resolve_effects", "Retro Titles"},
      {"Transitions", "resolve_transitions", "Retro Titles"},
      {"Generators", "resolve_generators", "Retro Titles"},
      {"Macros", "resolve_macros", "Retro Titles"},
  };
  EXPECT_EQ(entry.components[0].map, rules);
}

TEST(PacksFromReleases, BlankTitleNamesThePackAndItsFolderAfterTheSlug) {
  auto packs = packs_from_releases({release("lut-warm-v1.0.0", "   ")});
  ASSERT_TRUE(packs);
  ASSERT_EQ(packs->size(), 1u);
  EXPECT_EQ((*packs)[0].name, "warm");
  EXPECT_EQ((*packs)[0].components[0].map[0].subdir, "Kelvra/warm");
}

TEST(PacksFromReleases, FirstListedReleaseOfAFamilyDescribesThePack) {
  const model::Release newer = release("lut-warm-v1.3.0", "Warm 1.3", "# three");
  const model::Release older = release("lut-warm-v1.2.0", "Warm 1.2", "# two");

  auto newer_first = packs_from_releases({newer, older});
  ASSERT_TRUE(newer_first);
  ASSERT_EQ(ids(*newer_first), std::vector<std::string>{"pack-lut-warm"});
  EXPECT_EQ((*newer_first)[0].name, "Warm 1.3");
  EXPECT_EQ((*newer_first)[0].tagline, "three");

  auto older_first = packs_from_releases({older, newer});
  ASSERT_TRUE(older_first);
  ASSERT_EQ(older_first->size(), 1u);
  EXPECT_EQ((*older_first)[0].name, "Warm 1.2");
}

TEST(PacksFromReleases, SortsStablyByLowerCasedName) {
  auto packs = packs_from_releases({
      release("lut-b-v1.0.0", "beta"),
      release("lut-a1-v1.0.0", "Alpha"),
      release("fusion-a2-v1.0.0", "alpha"),
      release("lut-e-v1.0.0", "\u00c9clair"),  // É lower-cases to é, after every ASCII letter
      release("lut-z-v1.0.0", "zulu"),
      release("v0.17.0", "Kelvra 0.17.0"),
  });
  ASSERT_TRUE(packs);
  EXPECT_EQ(names(*packs),
            (std::vector<std::string>{"Alpha", "alpha", "beta", "zulu", "\u00c9clair"}));
  EXPECT_EQ(ids(*packs), (std::vector<std::string>{"pack-lut-a1", "pack-fusion-a2", "pack-lut-b",
                                                   "pack-lut-z", "pack-lut-e"}));
}

TEST(PacksFromReleases, NoPackTagsGiveNoPacks) {
  auto packs = packs_from_releases({release("v0.17.0"), release("lut-warm-1.0.0")});
  ASSERT_TRUE(packs);
  EXPECT_TRUE(packs->empty());
}

// ---- Against the loopback server -------------------------------------------

class DiscoverPacks : public testing::Fixture {};

TEST_F(DiscoverPacks, ListsTheLauncherReleasesThroughTheProxyWithTheToken) {
  write_scenario("repos/Kelvra/kelvra/releases.json", R"([
    {"tag_name": "v0.17.0", "name": "Kelvra 0.17.0", "assets": []},
    {"tag_name": "lut-warm-v1.0.0", "draft": true, "name": "Draft warm"},
    {"tag_name": "fusion-retro-v2.0.0", "name": "Retro Titles", "body": "Eighties titles"},
    {"tag_name": "lut-warm-v0.9.0", "name": "Warm"}
  ])");
  start_server();
  const auto token = prepare(/*signed_in=*/true);

  auto packs = run_packs(token);
  ASSERT_TRUE(packs) << error_to_string(packs.error());
  // The draft is not listed, so the older warm release describes the pack.
  EXPECT_EQ(names(*packs), (std::vector<std::string>{"Retro Titles", "Warm"}));
  EXPECT_EQ((*packs)[0].tagline, "Eighties titles");

  auto log = server().requests();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ((*log)[0].path, "/gh/repos/Kelvra/kelvra/releases");
  EXPECT_EQ((*log)[0].query, "per_page=100");
  EXPECT_EQ((*log)[0].header("authorization"), "Bearer " + testing::k_token);
}

TEST_F(DiscoverPacks, AFailedListEndsDiscoveryWithItsError) {
  start_server();
  ASSERT_TRUE(server().set_fault({.path = "/gh/repos/Kelvra/kelvra/releases",
                                  .status = 500,
                                  .body = R"({"error":"Upstream is down"})"}));
  auto packs = run_packs(prepare(/*signed_in=*/false));
  ASSERT_FALSE(packs);
  EXPECT_EQ(error_to_string(packs.error()), "Upstream is down");
}

}  // namespace
}  // namespace kelvra::net
