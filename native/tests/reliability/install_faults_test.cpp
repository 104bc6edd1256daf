// Installs that meet a fault: each fails with the text the user is shown,
// leaves installed.json exactly as it was and no work folder behind.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "install/install_app.h"
#include "json/args.h"
#include "json/record.h"
#include "model/app_entry.h"
#include "model/installed.h"
#include "platform/platform.h"
#include "runtime/runtime.h"
#include "store/installed.h"
#include "testing/loopback.h"
#include "testing/test_server_client.h"
#include "tests/reliability/reliability_support.h"
#include "tests/reliability/scratch_disk.h"

namespace kelvra::reliability {
namespace {

using kelvra::testing::Fault;
using kelvra::testing::TestServer;

constexpr char k_assets_route[] = "/gh/repos/studio/grade/releases/assets/*";

class InstallFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::clear_proxy_env();
    fs::create_directories(temp_);
    fs::create_directories(scenario_ / "repos/studio/grade/assets/v2.0.0");
    write_file(scenario_ / "repos/studio/grade/releases.json",
               R"([{"tag_name": "v2.0.0", "assets": [{"name": "grade-win.zip"}]}])");
    write_file(scenario_ / "repos/studio/grade/assets/v2.0.0/grade-win.zip",
               std::string(2 * 1024 * 1024, 'z'));
    auto started = TestServer::start(scenario_);
    ASSERT_TRUE(started) << error_to_string(started.error());
    server_.emplace(std::move(*started));

    fs::create_directories(data_);
    write_file(data_ / "settings.json",
               fmt::format(R"({{"catalogUrl": null, "accountUrl": "{}"}})", server_->base_url()));
    model::Installed before;
    before.apps["grade"].version = "1.0.0";
    before.apps["grade"].installed_at = 1700000000;
    before.apps["grade"].components["luts"].files = {"/opt/grade/a.cube"};
    ASSERT_TRUE(store::save_installed(app_, before));
    installed_before_ = read_file(data_ / "installed.json");
  }

  Result<std::string> install() {
    model::Component component;
    component.id = "luts";
    component.label = "Grade LUTs";
    component.type = "files";
    component.assets = {{"windows", "grade-win\\.zip"}};
    component.map = {model::MapRule{"*.cube", "{fuses}", std::nullopt}};
    model::AppEntry entry;
    entry.id = "grade";
    entry.name = "Grade";
    entry.stage = "color";
    entry.kind = "installable";
    entry.repo = "studio/grade";
    entry.components = {component};
    return runtime::block_on(install::install_app(app_, std::move(entry)));
  }

  // What the command left in the temporary folder it was given.
  static std::vector<std::string> left_in(const fs::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
      names.push_back(platform::path_text(it->path().filename()));
    }
    return names;
  }

  void expect_untouched(const fs::path& temp) {
    EXPECT_EQ(read_file(data_ / "installed.json"), installed_before_) << "installed.json changed";
    EXPECT_EQ(left_in(temp), std::vector<std::string>{}) << "a work folder was left behind";
  }

  TempFolder folder_;
  fs::path temp_ = folder_.path() / "temp";
  fs::path scenario_ = folder_.path() / "scenario";
  fs::path data_ = folder_.path() / "data";
  ScopedEnv tmpdir_{"TMPDIR", platform::path_text(temp_)};
  ScopedEnv key_home_{"XDG_DATA_HOME", platform::path_text(folder_.path() / "xdg")};
  AppHandle app_ = app_for(data_);
  std::optional<TestServer> server_;
  std::string installed_before_;
};

TEST_F(InstallFaults, FailedDownloadsChangeNothing) {
  struct Case {
    const char* name;
    std::vector<Fault> faults;
    std::string error_prefix;  // the whole text, or its start up to ": "
  };
  const Case cases[] = {
      {"reset mid-body", {{.path = k_assets_route, .cut_after = 300000}}, "Download interrupted: "},
      {"body shorter than its length",
       {{.path = k_assets_route, .content_length = 3 * 1024 * 1024}},
       "Download interrupted: "},
      {"server error page",
       {{.path = k_assets_route,
         .status = 502,
         .body = "<html>Bad gateway</html>",
         .content_type = "text/html"}},
       "Download of grade-win.zip failed (502)"},
      {"proxy refusal",
       {{.path = k_assets_route,
         .status = 403,
         .body = R"({"error":"Ask a studio admin for access"})"}},
       "Ask a studio admin for access"},
      {"HTML page where the release belongs",
       {{.path = "/gh/repos/studio/grade/releases",
         .status = 200,
         .body = "<html>hi</html>",
         .content_type = "text/html"},
        {.path = "/gh/repos/studio/grade/releases/latest",
         .status = 200,
         .body = "<html>hi</html>",
         .content_type = "text/html"}},
       "error decoding response body: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(server_->clear_faults());
    for (const Fault& fault : c.faults) ASSERT_TRUE(server_->set_fault(fault));
    auto answer = install();
    ASSERT_FALSE(answer) << "the install was reported as done";
    // A text ending in ": " is followed by the cause's own text; any other
    // text is the whole error.
    const std::string text = error_to_string(answer.error());
    if (c.error_prefix.ends_with(": ")) {
      EXPECT_TRUE(text.starts_with(c.error_prefix)) << text;
    } else {
      EXPECT_EQ(text, c.error_prefix);
    }
    expect_untouched(temp_);
  }
}

TEST_F(InstallFaults, FullDiskChangesNothing) {
  ScratchDisk disk(folder_.path() / "small", "1m");
  if (!disk.mounted()) GTEST_SKIP() << disk.why_not();
  ScopedEnv small_temp("TMPDIR", platform::path_text(disk.path()));
  auto answer = install();
  ASSERT_FALSE(answer) << "an install that did not fit was reported as done";
  EXPECT_EQ(error_to_string(answer.error()), "No space left on device (os error 28)");
  expect_untouched(disk.path());
}

}  // namespace
}  // namespace kelvra::reliability
