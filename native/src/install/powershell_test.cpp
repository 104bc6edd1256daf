#include "install/powershell.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "platform/platform.h"
#include "testing/folder.h"
#include "testing/standins.h"

namespace kelvra::install {
namespace {

using testing::ScopedEnv;
using testing::TempFolder;

// The uninstall query as the status check sends it, for a name already quoted.
std::string registry_query(const std::string& quoted_pattern) {
  return "$k='HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*','HKLM:\\Software\\"
         "WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*','HKCU:\\Software\\"
         "Microsoft\\Windows\\CurrentVersion\\Uninstall\\*'; (Get-ItemProperty $k -ErrorAction "
         "SilentlyContinue | Where-Object { $_.DisplayName -like " +
         quoted_pattern + " } | Select-Object -First 1).DisplayVersion";
}

TEST(EncodePowershellCommand, IsBase64OfUtf16LittleEndian) {
  const struct {
    const char* script;
    const char* encoded;
  } cases[] = {
      {"", ""},
      {"a", "YQA="},
      {"ab", "YQBiAA=="},
      {"exit 0", "ZQB4AGkAdAAgADAA"},
      {"\xC3\xA9", "6QA="},
      {"a\xF0\x9F\x98\x80", "YQA92ADe"},  // U+1F600 as the surrogate pair D83D DE00
  };
  for (const auto& c : cases) EXPECT_EQ(encode_powershell_command(c.script), c.encoded) << c.script;
}

TEST(PsQuote, DoublesEverySingleQuoteCharacterAndNothingElse) {
  const struct {
    const char* text;
    const char* quoted;
  } cases[] = {
      {"", "''"},
      {"C:\\Program Files\\x", "'C:\\Program Files\\x'"},
      {"it's", "'it''s'"},
      {"\xE2\x80\x98"
       "a\xE2\x80\x99 \xE2\x80\x9A"
       "b\xE2\x80\x9B",
       "'\xE2\x80\x98\xE2\x80\x98"
       "a\xE2\x80\x99\xE2\x80\x99 \xE2\x80\x9A\xE2\x80\x9A"
       "b\xE2\x80\x9B\xE2\x80\x9B'"},
      {"$env:x `n \"q\" \xE2\x80\x9C", "'$env:x `n \"q\" \xE2\x80\x9C'"},  // U+201C is no quote
      {"bad\xFF", "'bad\xEF\xBF\xBD'"},
  };
  for (const auto& c : cases) EXPECT_EQ(ps_quote(std::string_view(c.text)), c.quoted) << c.text;
}

class PowershellTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::use_standins(env_, log_, testing::Elevation::in_place);
    env_.unset("KELVRA_TEST_REGISTRY");
  }

  TempFolder tmp_;
  ScopedEnv env_;
  fs::path log_ = tmp_ / "elevation.log";
};

TEST_F(PowershellTest, RunPowershellPassesTheScriptAndCapturesBothOutputs) {
  testing::write_file(tmp_ / "registry.json", R"({
    "HKLM": [{"DisplayName": "Other", "DisplayVersion": "9"},
             {"DisplayName": "Grade Tool \u2019s Pro \ud83c\udfac", "DisplayVersion": "1.4.2"}],
    "HKCU": [{"DisplayName": "Grade Tool", "DisplayVersion": "0.1"}]
  })");
  env_.set("KELVRA_TEST_REGISTRY", platform::path_text(tmp_ / "registry.json"));

  // The typographic quote and the character outside the BMP reach PowerShell intact.
  auto found =
      run_powershell(registry_query(ps_quote("grade tool \xE2\x80\x99s pro \xF0\x9F\x8E\xAC*")));
  ASSERT_TRUE(found) << error_to_string(found.error());
  EXPECT_EQ(found->exit_code, 0);
  EXPECT_EQ(found->out, "1.4.2\r\n");
  EXPECT_EQ(found->err, "");
}

TEST_F(PowershellTest, AnyOtherScriptIsDecodedAndRunByRealPowershell) {
  KELVRA_NEEDS_REAL_POWERSHELL();
  // The typographic quote and the character outside the BMP survive the
  // encoding; PowerShell writes UTF-8 on this system.
  auto run = run_powershell(
      "[Console]::Out.Write('it\xE2\x80\x99\xE2\x80\x99s \xF0\x9F\x8E\xAC'); "
      "[Console]::Error.Write('to err'); exit 7");
  ASSERT_TRUE(run) << error_to_string(run.error());
  EXPECT_EQ(run->exit_code, 7) << run->err;
  EXPECT_EQ(run->out, "it\xE2\x80\x99s \xF0\x9F\x8E\xAC");
  EXPECT_EQ(run->err, "to err");
}

TEST_F(PowershellTest, ScriptsThatWindowsPowershell51CannotRunAreRefused) {
  KELVRA_NEEDS_REAL_POWERSHELL();
  const struct {
    const char* script;
    const char* reason;  // empty: runs
  } cases[] = {
      {"exit 3", ""},
      {"Write-Output 1 && exit 3", "'&&' at 1:16 is not in Windows PowerShell 5.1"},
      {"Write-Output 1 || exit 3", "'||' at 1:16 is not in Windows PowerShell 5.1"},
      // "?" "?" apart: together they would start a trigraph.
      {"exit ($null ?"
       "? 3)",
       "'?"
       "?' at 1:13 is not in Windows PowerShell 5.1"},
      {"$a = $null; $a ?"
       "?= 3; exit $a",
       "'?"
       "?=' at 1:16 is not in Windows PowerShell 5.1"},
      {"$a = 1; exit ($a -eq 1 ? 3 : 4)", "'?' at 1:24 is not in Windows PowerShell 5.1"},
      {"$a = 'x'; exit ${a}?.Length", "'?.' at 1:20 is not in Windows PowerShell 5.1"},
      {"1 | ForEach-Object -Parallel { $_ }; exit 3",
       "the parameter -Parallel is newer than Windows PowerShell 5.1"},
      {"exit (3", "parse error at 1:8: Missing closing ')' in expression."},
  };
  for (const auto& c : cases) {
    auto run = run_powershell(c.script);
    ASSERT_TRUE(run) << c.script;
    if (*c.reason == '\0') {
      EXPECT_EQ(run->exit_code, 3) << c.script << run->err;
      continue;
    }
    EXPECT_EQ(run->exit_code, 87) << c.script;
    EXPECT_NE(run->err.find(std::string("\n") + c.reason + "\n"), std::string::npos)
        << c.script << "\n"
        << run->err;
  }
}

TEST_F(PowershellTest, TheElevatedScriptUpToItsElevationRunsInRealPowershell) {
  KELVRA_NEEDS_REAL_POWERSHELL();
  // -Verb RunAs has no meaning outside Windows: the test takes it off and
  // runs the rest as the launcher wrote it, encoded as the launcher encodes.
  const fs::path setup = tmp_ / "it's \xE2\x80\x98odd\xE2\x80\x99 [1]/Setup Tool.exe";
  const fs::path args_file = tmp_ / "args.txt";
  const struct {
    int exit_code;
    const char* args;
    std::vector<std::string> received;
  } cases[] = {
      {0, "", {}},
      {1, "/S", {"/S"}},
      {194, " /S  /D=\"C:\\Program Files\\It's here\" ", {"/S", "/D=C:\\Program Files\\It's here"}},
      {255,
       "/name \"it\xE2\x80\x99s $env:HOME `n\" \xF0\x9F\x8E\xAC",
       {"/name", "it\xE2\x80\x99s $env:HOME `n", "\xF0\x9F\x8E\xAC"}},
  };
  for (const auto& c : cases) {
    testing::write_test_installer(
        setup, {.exit_code = c.exit_code, .creates = {}, .args_file = args_file});
    fs::permissions(setup, fs::perms::owner_all);
    fs::remove(args_file);
    std::string script = elevated_script_text(platform::path_text(setup), c.args);
    const std::string elevation = " -Verb RunAs";
    const std::size_t at = script.find(elevation);
    ASSERT_NE(at, std::string::npos) << script;
    script.erase(at, elevation.size());
    auto run = platform::run_captured(
        testing::real_powershell(),
        {"-NoProfile", "-NonInteractive", "-EncodedCommand", encode_powershell_command(script)});
    ASSERT_TRUE(run) << error_to_string(run.error());
    EXPECT_EQ(run->exit_code, c.exit_code) << c.args << "\n" << run->err;
    EXPECT_EQ(testing::read_lines(args_file), c.received) << c.args;
  }
}

TEST_F(PowershellTest, TheRegistryStandInAnswersAsPowershellWould) {
  // Machine-wide first, then its 32-bit view, then the user's key; the first
  // entry whose name matches decides, even when it has no version.
  testing::write_file(tmp_ / "registry.json", R"({
    "HKCU": [{"DisplayName": "Color Suite", "DisplayVersion": "3.0"},
             {"DisplayName": "Late Tool", "DisplayVersion": "1.0"},
             {"DisplayName": "Silent Tool Pro", "DisplayVersion": "5.0"}],
    "WOW6432Node": [{"DisplayName": "Color Suite 32", "DisplayVersion": "2.0"},
                    {"DisplayName": "Silent Tool"},
                    {"DisplayVersion": "0.0"}],
    "HKLM": [{"DisplayName": "Other", "DisplayVersion": "9"},
             {"DisplayName": "color suite x64", "DisplayVersion": "4.1"}]
  })");
  env_.set("KELVRA_TEST_REGISTRY", platform::path_text(tmp_ / "registry.json"));
  const struct {
    const char* pattern;
    const char* out;
  } cases[] = {
      {"Color Suite*", "4.1\r\n"},
      {"Color Suite 3*", "2.0\r\n"},
      {"Silent Tool*", ""},  // matches first, has no version: later matches stay hidden
      {"Late Tool*", "1.0\r\n"},
      {"Col?r S[t-v]ite 3*", "2.0\r\n"},
      {"Missing*", ""},
  };
  for (const auto& c : cases) {
    auto run = run_powershell(registry_query(ps_quote(c.pattern)));
    ASSERT_TRUE(run) << c.pattern;
    EXPECT_EQ(run->exit_code, 0) << c.pattern << run->err;
    EXPECT_EQ(run->out, c.out) << c.pattern;
  }

  env_.unset("KELVRA_TEST_REGISTRY");  // no registry at all: nothing printed
  EXPECT_EQ(run_powershell(registry_query("'Color*'"))->out, "");
}

TEST_F(PowershellTest, RunPowershellFailsWhenPowershellIsNotThere) {
  env_.set("PATH", platform::path_text(tmp_ / "empty"));
  auto run = run_powershell("exit 0");
  ASSERT_FALSE(run);
  EXPECT_EQ(error_to_string(run.error()),
            testing::system_error_text("No such file or directory (os error 2)", 2));
  auto elevated = run_elevated("msiexec.exe", "");
  ASSERT_FALSE(elevated);
  EXPECT_EQ(error_to_string(elevated.error()),
            testing::system_error_text("No such file or directory (os error 2)", 2));
}

TEST_F(PowershellTest, RunElevatedStartsTheProgramWithItsArgumentTextAndAnswersItsCode) {
  KELVRA_POSIX_ONLY(
      "the stand-ins read their arguments in the ANSI code page, so a non-ASCII path reaches the "
      "log changed");
  const fs::path folder = tmp_ / "it's \xE2\x80\x98odd\xE2\x80\x99";
  const fs::path setup = folder / "setup.exe";
  const fs::path args_file = tmp_ / "args.txt";
  testing::write_test_installer(setup, {.exit_code = 7, .creates = {}, .args_file = args_file});
  const std::string quoted_setup =
      "'" + platform::path_text(tmp_.path()) +
      "/it''s \xE2\x80\x98\xE2\x80\x98odd\xE2\x80\x99\xE2\x80\x99/setup.exe'";
  const struct {
    const char* args;
    const char* argument_part;
    std::vector<std::string> received;
  } cases[] = {
      {"", "", {}},
      {"   ", "", {}},
      {"\xE2\x80\x83", "", {}},  // an em space is white space too
      {" /S  /D=x ", " -ArgumentList ' /S  /D=x '", {"/S", "/D=x"}},
      {"/name \"it's here\" \xF0\x9F\x8E\xAC",
       " -ArgumentList '/name \"it''s here\" \xF0\x9F\x8E\xAC'",
       {"/name", "it's here", "\xF0\x9F\x8E\xAC"}},
  };
  for (const auto& c : cases) {
    fs::remove(log_);
    fs::remove(args_file);
    auto code = run_elevated(platform::path_text(setup), c.args);
    ASSERT_TRUE(code) << c.args << ": " << error_to_string(code.error());
    EXPECT_EQ(*code, 7) << c.args;
    EXPECT_EQ(
        testing::read_lines(log_),
        std::vector<std::string>{"$p = Start-Process -FilePath " + quoted_setup + c.argument_part +
                                 " -Verb RunAs -Wait -PassThru; exit $p.ExitCode"})
        << c.args;
    EXPECT_EQ(testing::read_lines(args_file), c.received) << c.args;
  }
}

TEST_F(PowershellTest, RunElevatedRecognisesADeclinedPromptInAnyLetterCase) {
  const fs::path setup = tmp_ / "setup.exe";
  const fs::path ran = tmp_ / "ran";
  testing::write_test_installer(setup, {.exit_code = 0, .creates = {ran}, .args_file = {}});
  const struct {
    const char* prompt_answer;
    bool declined;
  } cases[] = {
      {"1", true},
      {"Start-Process : The operation was CANCELED BY THE USER.", true},
      {"The operation was Cancelled By The User", true},
      {"The operation was canceled by the administrator", false},
  };
  for (const auto& c : cases) {
    env_.set("KELVRA_TEST_DECLINE_ELEVATION", c.prompt_answer);
    auto code = run_elevated(platform::path_text(setup), "/S");
    if (c.declined) {
      ASSERT_FALSE(code) << c.prompt_answer;
      EXPECT_EQ(error_to_string(code.error()),
                "Install cancelled — the Windows permission prompt was declined");
    } else {
      ASSERT_TRUE(code) << c.prompt_answer;
      EXPECT_EQ(*code, 1);  // PowerShell's own failure, for the caller to judge
    }
    EXPECT_FALSE(fs::exists(ran)) << c.prompt_answer;
  }
}

TEST_F(PowershellTest, RunElevatedFindsProgramsOnTheSearchPath) {
  // msiexec.exe is found by name, as Windows finds it, and gets the text split
  // into its arguments.
  const fs::path package = tmp_ / "pkg dir" / "tool.msi";
  const fs::path args_file = tmp_ / "args.txt";
  testing::write_test_installer(package, {.exit_code = 66, .creates = {}, .args_file = args_file});
  auto code = run_elevated(
      "msiexec.exe", "/i \"" + platform::path_text(package) + "\" /passive /norestart ALLUSERS=1");
  ASSERT_TRUE(code) << error_to_string(code.error());
  EXPECT_EQ(*code, 66);
  EXPECT_EQ(testing::read_lines(args_file), std::vector<std::string>{"ALLUSERS=1"});

  // The stand-in refuses any other msiexec command line.
  EXPECT_EQ(run_elevated("msiexec.exe", "/x \"" + platform::path_text(package) + "\""), 87);
}

}  // namespace
}  // namespace kelvra::install
