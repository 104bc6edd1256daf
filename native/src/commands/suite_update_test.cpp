/*
 * Tests the launcher's self-update at two levels: the tag rule and the setup file pattern are
 * called directly, while the check and install commands are called by name against a test server
 * that answers from a scenario folder. The command tests publish release JSON, and asset bytes
 * where a download is needed, then start the server, call the command and compare its answer.
 * Installs are also judged by what they leave behind: the shell's recorded exit codes, the folders
 * in the temporary folder and the marker file the started program writes.
 */
#include "commands/suite_update.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "commands/quick.h"
#include "config/app_config.h"
#include "net/account_store.h"
#include "net/releases.h"
#include "platform/platform.h"
#include "testing/command_test.h"
#include "testing/digest.h"

namespace kelvra::commands {
namespace {

namespace fs = std::filesystem;

using kelvra::testing::write_file;
using testing::CommandTest;
using testing::read_file;

TEST(LauncherRelease, OnlyAVAndADigitBeginALauncherTag) {
  struct Row {
    std::string tag;
    bool launcher;
  };
  // Just the first two characters decide, so "v9 " and "v2.0.0-beta" pass whatever follows the
  // digit. " v1.0.0" fails because the space takes the place of the "v", and "v" alone fails the
  // length check before a second character is read.
  const std::vector<Row> rows = {
      {"v0.18.0", true},          {"v1", true}, {"v2.0.0-beta", true}, {"v9 ", true},
      {"V1.0.0", false},          {"v", false}, {"v.1", false},        {"version-2", false},
      {"lut-x-v1.0.0", false},    {"", false},  {" v1.0.0", false},    {"1.0.0", false},
      {"fusion-a-v1.2.3", false},
  };
  for (const Row& row : rows) EXPECT_EQ(is_launcher_tag(row.tag), row.launcher) << row.tag;
}

TEST(LauncherRelease, TheSetupProgramIsTheFirstFileEndingInSetupExe) {
  const model::Component launcher = launcher_component();
  const std::string* pattern = net::asset_pattern_for(launcher, config::k_platform_key);
  ASSERT_NE(pattern, nullptr);
  struct Row {
    std::vector<std::string> names;
    std::optional<std::size_t> picked;
  };
  // The pattern ignores case and is anchored at the end: "SETUP.EXE" matches, "setup.exe.sig" does
  // not. With two matches the order of the list decides, so "A-Setup.exe" at index 1 wins over
  // "B-setup.exe".
  const std::vector<Row> rows = {
      {{"X_0.18.0_x64-setup.exe"}, 0},
      {{"SETUP.EXE"}, 0},
      {{"setup.exe.sig", "Kelvra.msi", "setup.msi"}, std::nullopt},
      {{"notes.txt", "A-Setup.exe", "B-setup.exe"}, 1},
      {{}, std::nullopt},
  };
  for (const Row& row : rows) {
    std::vector<model::Asset> assets;
    for (const std::string& name : row.names) {
      model::Asset asset;
      asset.name = name;
      assets.push_back(std::move(asset));
    }
    // No match is a successful result holding a null pointer, not an error, hence the separate
    // check that the result itself is good.
    auto found = net::find_asset(assets, *pattern);
    ASSERT_TRUE(found);
    if (row.picked) {
      // Compares addresses: the answer points into `assets`, so that vector must stay alive and
      // unchanged while the pointer is used.
      EXPECT_EQ(*found, &assets[*row.picked]);
    } else {
      EXPECT_EQ(*found, nullptr);
    }
  }
}

class SuiteUpdateTest : public CommandTest {
 protected:
  void SetUp() override {
    CommandTest::SetUp();
    // The kept folders of the self-update land below the test's folder.
    fs::create_directories(root() / "tmp");
    testing::use_temp_folder(env_, root() / "tmp");
    // Tells the setup program where to leave its note; wait_for_setup() reads the same path.
    env_.set("KELVRA_TEST_SETUP_MARKER", platform::path_text(marker()));
    write_file(scenario() / "users.json", R"([{"token": "tok-ana", "email": "ana@studio.test"}])");
  }

  // Replaces the whole release list. The tests call it before start_server(), also when they go
  // through several lists in one test.
  void publish(std::string_view releases_json) {
    write_file(scenario() / "repos/Kelvra/kelvra/releases.json", releases_json);
  }
  // The tag becomes a folder and the asset name a file in it, so both have to equal the `tag_name`
  // and `name` given to publish() for the download to find these bytes.
  void publish_asset(std::string_view tag, std::string_view name, std::string_view bytes) {
    write_file(scenario() / "repos/Kelvra/kelvra/assets" / platform::path_from_text(tag) /
                   platform::path_from_text(name),
               bytes);
  }

  fs::path marker() const { return root() / "setup-ran"; }

  // What the started setup program wrote: its own path.
  std::string wait_for_setup() { return testing::wait_for_line(marker()); }

  // A setup program: it notes where it runs from.
  const std::string k_setup_script = testing::test_setup_program();

  // The iteration order is unspecified, so callers check that there is exactly one folder before
  // they use front().
  std::vector<fs::path> kept_folders() const {
    std::vector<fs::path> folders;
    for (const auto& item : fs::directory_iterator(root() / "tmp")) folders.push_back(item.path());
    return folders;
  }
};

TEST_F(SuiteUpdateTest, CheckAnswersTheFirstLauncherReleaseWhenItIsNewer) {
  struct Row {
    std::string releases;
    std::string answer;  // Outcome::value()
  };
  // The answers hang on the built-in version 0.17.0: "v0.18.0" is offered, while "v0.17.0" gives
  // null even though "v0.99.0" is listed after it, because the search stops at the first launcher
  // tag. Raising the built-in version means raising the tags here. A missing or null body gives
  // null notes, an empty body stays "".
  const std::vector<Row> rows = {
      {R"([{"tag_name":"lut-x-v1.0.0","body":"Pack"},{"tag_name":"v0.18.0","body":"Faster start"},
           {"tag_name":"v0.17.0","body":"Now"}])",
       R"({"version":"0.18.0","notes":"Faster start"})"},
      {R"([{"tag_name":"v0.17.0"},{"tag_name":"v0.99.0"}])", "null"},
      {R"([{"tag_name":"v0.16.2"}])", "null"},
      {R"([{"tag_name":"fusion-pack-v2.0.0"},{"tag_name":"v0.18.0  "}])",
       R"({"version":"0.18.0","notes":null})"},
      {R"([{"tag_name":"v0.19.0","draft":true},{"tag_name":"v0.17.1","body":null}])",
       R"({"version":"0.17.1","notes":null})"},
      {R"([{"tag_name":"v2.0.0-beta","body":""}])", R"({"version":"2.0.0-beta","notes":""})"},
      {R"([{"tag_name":"v1"}])", R"({"version":"1","notes":null})"},
      {R"([{"tag_name":"V1.0.0"},{"tag_name":"v"},{"tag_name":"v.1"},{"tag_name":"version-2"}])",
       "error: No launcher release published yet"},
      {"[]", "error: No launcher release published yet"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.releases);
    publish(row.releases);
    start_server();
    // value() writes a failure as "error: " and its text, so one column of expected text covers
    // both outcomes.
    EXPECT_EQ(call("check_suite_update").value(), row.answer);
  }
  EXPECT_TRUE(shell_->exit_codes().empty());
}

TEST_F(SuiteUpdateTest, CheckAsksTheProxyWithTheTokenAndPassesItsFailureOn) {
  publish(R"([{"tag_name":"v0.18.0"}])");
  start_server();
  ASSERT_TRUE(
      net::save_account(app_, net::Account{.token = "tok-ana", .email = "ana@studio.test"}));
  EXPECT_EQ(call("check_suite_update").value(), R"({"version":"0.18.0","notes":null})");
  // Read before any fault is set, so the log holds the one successful call: a check costs a single
  // request.
  auto log = server().requests();
  ASSERT_TRUE(log);
  ASSERT_EQ(log->size(), 1u);
  EXPECT_EQ(log->front().target, "/gh/repos/Kelvra/kelvra/releases?per_page=100");
  EXPECT_EQ(log->front().header("authorization"), "Bearer tok-ana");

  // The proxy's own `error` text reaches the caller unchanged, whereas the 404 further down is
  // answered with a fixed text instead of its `message`.
  ASSERT_TRUE(server().set_fault({.path = "/gh/repos/Kelvra/kelvra/releases",
                                  .status = 502,
                                  .body = R"({"error":"GitHub is down"})"}));
  EXPECT_EQ(call("check_suite_update").error(), "GitHub is down");
  ASSERT_TRUE(server().set_fault({.path = "/gh/repos/Kelvra/kelvra/releases",
                                  .status = 404,
                                  .body = R"({"message":"Not Found"})"}));
  EXPECT_EQ(call("check_suite_update").error(), "Not published yet");
}

TEST_F(SuiteUpdateTest, InstallStartsTheSetupProgramFromAKeptFolderAndEndsTheApp) {
  // The pack's "lut-setup.exe" would match the pattern, so it is the tag that must rule it out. In
  // v0.18.0 the first two names fail the pattern and the third is taken ahead of "SETUP.EXE". The
  // decoys hold other bytes, so a wrong pick shows in the content as well.
  publish(R"([{"tag_name":"lut-x-v1.0.0","assets":[{"name":"lut-setup.exe"}]},
              {"tag_name":"v0.18.0","assets":[
                {"name":"setup.exe.sig"},{"name":"Kelvra-0.18.0.msi"},
                {"name":"Kelvra_0.18.0_x64-setup.exe"},{"name":"SETUP.EXE"}]}])");
  publish_asset("lut-x-v1.0.0", "lut-setup.exe", "not this one");
  publish_asset("v0.18.0", "setup.exe.sig", "signature");
  publish_asset("v0.18.0", "Kelvra-0.18.0.msi", "msi");
  publish_asset("v0.18.0", "Kelvra_0.18.0_x64-setup.exe", k_setup_script);
  publish_asset("v0.18.0", "SETUP.EXE", "not this one either");
  start_server();

  EXPECT_EQ(call("install_suite_update").value(), "null");
  EXPECT_EQ(shell_->exit_codes(), std::vector<int>{0});
  const std::vector<fs::path> folders = kept_folders();
  ASSERT_EQ(folders.size(), 1u) << ::testing::PrintToString(folders);
  const fs::path setup = folders.front() / "Kelvra_0.18.0_x64-setup.exe";
  // The program is started without being waited for, so the test has to wait for its note; the
  // path in it proves that it ran from the kept folder.
  EXPECT_EQ(wait_for_setup(), platform::path_text(setup));
  EXPECT_EQ(read_file(setup), k_setup_script);
  const std::size_t size = k_setup_script.size();
  // Exactly one progress event is expected, with `received` equal to `total`. Doubled braces are
  // fmt's escape for the literal braces of the JSON.
  EXPECT_EQ(shell_->events(),
            std::vector<std::string>{
                fmt::format(R"(progress {{"appId":"launcher","phase":"download","label":"Kelvra",)"
                            R"("received":{},"total":{}}})",
                            size, size)});
}

TEST_F(SuiteUpdateTest, InstallTakesTheLauncherReleaseWhateverItsVersion) {
  // 0.16.0 is older than the built-in 0.17.0, so the check would answer null, yet the install goes
  // ahead because it compares no versions.
  publish(R"([{"tag_name":"v0.16.0","assets":[{"name":"setup.exe"}]}])");
  publish_asset("v0.16.0", "setup.exe", k_setup_script);
  start_server();
  EXPECT_EQ(call("install_suite_update").value(), "null");
  EXPECT_EQ(shell_->exit_codes(), std::vector<int>{0});
  EXPECT_EQ(platform::path_from_text(wait_for_setup()).filename(), fs::path("setup.exe"));
}

TEST_F(SuiteUpdateTest, AFailedInstallLeavesTheAppRunning) {
  struct Row {
    std::string what;
    std::string releases;
    std::optional<kelvra::testing::Fault> fault;
    std::string error;  // the error text begins with this
    std::size_t kept;   // temporary folders left behind
  };
  // `kept` follows from where the command stops: the folder is made after the setup file has been
  // found and just before the download. The first two rows end earlier and leave none; the others
  // leave one, since nothing removes it.
  const std::vector<Row> rows = {
      {"no launcher release", R"([{"tag_name":"lut-x-v1.0.0","assets":[{"name":"setup.exe"}]}])",
       std::nullopt, "No launcher release published yet", 0},
      {"no setup file", R"([{"tag_name":"v0.18.0","assets":[{"name":"Kelvra.msi"}]}])",
       std::nullopt, "The latest launcher release has no file for this computer", 0},
      {"the download fails", R"([{"tag_name":"v0.18.0","assets":[{"name":"Kelvra-setup.exe"}]}])",
       kelvra::testing::Fault{.path = "/gh/repos/Kelvra/kelvra/releases/assets/*",
                              .status = 503,
                              .body = R"({"error":"Storage is resting"})"},
       "Storage is resting", 1},
      {"the download breaks off",
       R"([{"tag_name":"v0.18.0","assets":[{"name":"Kelvra-setup.exe"}]}])",
       kelvra::testing::Fault{.path = "/gh/repos/Kelvra/kelvra/releases/assets/*", .cut_after = 5},
       "Download interrupted: error reading response body: ", 1},
      {"the file is no program",
       R"([{"tag_name":"v0.18.0","assets":[{"name":"Kelvra-setup.exe","file":"garbage"}]}])",
       std::nullopt, testing::system_error_text("Exec format error (os error 8)", 193), 1},
  };
  // The last row's asset names this file as its content, so the download succeeds and the failure
  // comes from starting it.
  write_file(scenario() / "garbage", std::string(64, '\x01'));
  publish_asset("v0.18.0", "Kelvra-setup.exe", k_setup_script);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.what == "the file is no program" && testing::on_windows()) {
      // Wine does not refuse to start such a file: it hangs in the start.
      continue;
    }
    // Emptied for each row, or folders left by earlier rows would be counted too.
    fs::remove_all(root() / "tmp");
    fs::create_directories(root() / "tmp");
    publish(row.releases);
    start_server();
    if (row.fault) {
      // Set after start_server(), on the server this row will talk to. The last row sets no fault
      // and needs its download to get through.
      ASSERT_TRUE(server().set_fault(*row.fault));
    }
    const std::string error = call("install_suite_update").error();
    // Only the beginning is compared, because an interrupted download adds details after the fixed
    // part.
    EXPECT_EQ(error.substr(0, row.error.size()), row.error) << error;
    EXPECT_EQ(kept_folders().size(), row.kept);
  }
  // Checked once after the loop: a single exit in any row that ran would show here.
  EXPECT_TRUE(shell_->exit_codes().empty());
  EXPECT_EQ(read_file(marker()), "");
}

// True when the type has a `digest` member. It must be a template: for a dependent type a missing
// member makes the requires-expression false instead of stopping the build.
template <class A>
constexpr bool k_has_digest = requires(A asset) { asset.digest; };

TEST_F(SuiteUpdateTest, OnlyASetupProgramThatMatchesTheReleasesDigestIsStarted) {
  if constexpr (!k_has_digest<model::Asset>) {
    GTEST_SKIP() << "the release record carries no asset digest, so downloads go unchecked";
  } else {
    publish_asset("v0.18.0", "Kelvra-setup.exe", k_setup_script);
    // 64 hex digits are the length of a SHA-256, so the digest is well formed and fails by not
    // matching.
    const std::string wrong(64, '0');
    publish(fmt::format(R"([{{"tag_name":"v0.18.0","assets":[{{"name":"Kelvra-setup.exe",
                             "digest":"sha256:{}"}}]}}])",
                        wrong));
    start_server();
    EXPECT_EQ(call("install_suite_update").error(),
              "Kelvra-setup.exe doesn't match the checksum its release gives, so it was not kept");
    EXPECT_TRUE(shell_->exit_codes().empty());
    // The folder stays after a mismatch, but the rejected file must be gone from it.
    const std::vector<fs::path> folders = kept_folders();
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_FALSE(fs::exists(folders.front() / "Kelvra-setup.exe"));

    // Same bytes, now with their real digest, which shows that the digest alone caused the
    // refusal.
    publish(fmt::format(R"([{{"tag_name":"v0.18.0","assets":[{{"name":"Kelvra-setup.exe",
                             "digest":"sha256:{}"}}]}}])",
                        testing::sha256_hex(k_setup_script)));
    start_server();
    EXPECT_EQ(call("install_suite_update").value(), "null");
    // One exit code after two installs: the refused one added none.
    EXPECT_EQ(shell_->exit_codes(), std::vector<int>{0});
    EXPECT_EQ(platform::path_from_text(wait_for_setup()).filename(), fs::path("Kelvra-setup.exe"));
  }
}

}  // namespace
}  // namespace kelvra::commands
