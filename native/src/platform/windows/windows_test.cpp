// The Win32 forms of the platform services, run under Windows or Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <bit>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "platform/windows/wide.h"
#include "testing/folder.h"

namespace kelvra::platform {
namespace {

using windows::narrow;
using windows::widen;

// The helper program beside the test binary.
fs::path child_program() {
  wchar_t self[MAX_PATH];
  ::GetModuleFileNameW(nullptr, self, MAX_PATH);
  return fs::path(self).parent_path() / L"platform_test_child.exe";
}

using testing::ScopedEnv;
using testing::TempFolder;

std::string utf8(const fs::path& path) { return narrow(path.wstring()); }

TEST(WindowsFoldersTest, KnownFoldersAreTheUsersOwnWithDriveLetters) {
  auto profile = profile_dir();
  auto roaming = roaming_app_data_dir();
  auto local = local_data_dir();
  auto downloads = downloads_dir();
  ASSERT_TRUE(profile && roaming && local && downloads);
  const std::regex drive("[A-Za-z]:\\\\.*");
  for (const fs::path* path : {&*profile, &*roaming, &*local, &*downloads}) {
    EXPECT_TRUE(std::regex_match(utf8(*path), drive)) << utf8(*path);
  }
  EXPECT_EQ(utf8(*roaming), utf8(*profile) + "\\AppData\\Roaming");
  EXPECT_EQ(utf8(*local), utf8(*profile) + "\\AppData\\Local");
  EXPECT_EQ(roaming->parent_path().parent_path(), *profile);
  EXPECT_EQ(downloads->filename(), fs::path(L"Downloads"));
}

TEST(WindowsFoldersTest, DefaultsOfTheKnownFolderVariablesAreTheMachinesFolders) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"PROGRAMDATA", "C:\\ProgramData"},
      {"CommonProgramFiles", "C:\\Program Files\\Common Files"},
      {"ProgramFiles", "C:\\Program Files"},
      {"APPDATA", utf8(roaming_app_data_dir().value())},
      {"WINDIR", ""},
  };
  for (const auto& [name, folder] : cases) EXPECT_EQ(utf8(default_for_env(name)), folder) << name;
}

TEST(WindowsProcessTest, EveryArgumentArrivesExactlyAsGiven) {
  const std::vector<std::string> args = {
      "plain",      "",
      "two words",  "quote\"inside",
      "trailing\\", "back\\\\\"end",
      "tab\there",  "\\\\server\\share\\",
      "a\\b c\\",   "caf\xC3\xA9",
      "-Command",   "& { exit 3 }",
  };
  auto ran = run_captured(child_program(), args);
  ASSERT_TRUE(ran) << error_to_string(ran.error());
  std::string expected;
  for (const std::string& arg : args) expected += "[" + arg + "]\n";
  EXPECT_EQ(ran->out, expected);
  EXPECT_EQ(ran->err, "to stderr\n");
  EXPECT_EQ(ran->exit_code, 0);
}

TEST(WindowsProcessTest, ExitCodesKeepAllTheirBits) {
  const std::pair<std::string, int> cases[] = {
      {"0", 0},
      {"1", 1},
      {"1602", 1602},
      {"3010", 3010},
      {"0xC0000005", static_cast<int>(0xC0000005u)},
  };
  for (const auto& [code, expected] : cases) {
    auto ran = run_captured(child_program(), {"--exit=" + code});
    ASSERT_TRUE(ran) << error_to_string(ran.error());
    EXPECT_EQ(ran->exit_code, expected) << code;
    EXPECT_EQ(ran->out, "leaving\n");
  }
}

TEST(WindowsProcessTest, BothOutputsAreReadTogether) {
  auto ran = run_captured(child_program(), {"--flood=1048576"});
  ASSERT_TRUE(ran) << error_to_string(ran.error());
  EXPECT_EQ(ran->out.size(), 1048576u);
  EXPECT_EQ(ran->err.size(), 1048576u);
}

TEST(WindowsProcessTest, ProgramsAreFoundOnThePathWithOrWithoutExe) {
  const fs::path folder = child_program().parent_path();
  ScopedEnv path("PATH", "C:\\nowhere;\"" + utf8(folder) + "\"");
  for (const char* name : {"platform_test_child", "platform_test_child.exe"}) {
    auto found = find_program(name);
    ASSERT_TRUE(found) << name;
    EXPECT_EQ(*found, folder / L"platform_test_child.exe");
  }
  EXPECT_FALSE(find_program("no-such-program"));
  auto missing = run_captured(folder / L"no-such-program.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(error_to_string(missing.error()).ends_with("(os error 2)"))
      << error_to_string(missing.error());
}

TEST(WindowsProcessTest, DetachedProgramRunsOnItsOwn) {
  TempFolder folder;
  const fs::path mark = folder.path() / L"caf\u00e9 mark.txt";
  ASSERT_TRUE(spawn_detached(child_program(), {"--touch=" + utf8(mark)}));
  // Not waited for: the file appears once the program has run.
  for (int i = 0; i < 200 && !fs::exists(mark); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(mark);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "started");
  auto missing = spawn_detached(folder.path() / L"missing.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(error_to_string(missing.error()).ends_with("(os error 2)"));
}

TEST(WindowsProcessTest, ProcessorCountIsThatOfTheAffinityMask) {
  DWORD_PTR process_mask = 0;
  DWORD_PTR system_mask = 0;
  ASSERT_TRUE(::GetProcessAffinityMask(::GetCurrentProcess(), &process_mask, &system_mask));
  EXPECT_EQ(processor_count(),
            static_cast<unsigned>(std::popcount(static_cast<unsigned long long>(process_mask))));
}

TEST(WindowsProtectTest, DamagedOrForeignTextIsRefused) {
  auto sealed = protect_for_user("secret");
  ASSERT_TRUE(sealed);
  // A changed byte near the end, where the blob keeps its sealed bytes and
  // their signature.
  std::string flipped = *sealed;
  char& changed = flipped[flipped.size() - 10];
  changed = changed == 'A' ? 'B' : 'A';
  for (const std::string& text : {flipped, std::string("not base64!"), std::string("AAAA")}) {
    auto opened = unprotect_for_user(text);
    ASSERT_FALSE(opened) << text;
    EXPECT_TRUE(error_to_string(opened.error()).starts_with("Couldn't read the protected secret"));
  }
}

// The named mutex that every launcher process, of this version or another,
// takes for the folder: its full path upper-cased as the file system
// compares names, hashed into the name.
std::wstring lock_name_of(const fs::path& folder) {
  std::wstring full(MAX_PATH, L'\0');
  const DWORD length = ::GetFullPathNameW(fs::path(folder).make_preferred().c_str(),
                                          static_cast<DWORD>(full.size()), full.data(), nullptr);
  full.resize(length);
  while (full.size() > 3 && full.back() == L'\\') full.pop_back();
  ::CharUpperBuffW(full.data(), static_cast<DWORD>(full.size()));
  auto digest = Sha256::start();
  digest->update(
      std::string_view(reinterpret_cast<const char*>(full.data()), full.size() * sizeof(wchar_t)));
  return widen("Local\\com.kelvra.launcher.folder-lock." + digest->finish_hex());
}

// Whether another thread finds the mutex free, asking without waiting; one
// it finds free it takes and gives back at once.
DWORD try_from_another_thread(HANDLE mutex) {
  DWORD waited = WAIT_FAILED;
  std::thread([&] {
    waited = ::WaitForSingleObject(mutex, 0);
    if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) ::ReleaseMutex(mutex);
  }).join();
  return waited;
}

TEST(WindowsLockTest, SpellingsOfOneFolderShareOneLock) {
  TempFolder folder;
  const std::wstring plain = folder.path().wstring();
  std::wstring upper = plain;
  ::CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
  std::wstring slashes = plain + L"\\";
  for (auto& c : slashes) c = c == L'\\' ? L'/' : c;
  const std::wstring name = lock_name_of(folder.path());
  for (const std::wstring& other : {plain, upper, slashes}) {
    SCOPED_TRACE(narrow(other));
    auto held = lock_folder(fs::path(other));
    ASSERT_TRUE(held) << error_to_string(held.error());
    // Held through any spelling, the folder's one mutex is taken.
    HANDLE mutex = ::OpenMutexW(SYNCHRONIZE | MUTEX_MODIFY_STATE, FALSE, name.c_str());
    ASSERT_NE(mutex, nullptr) << "no lock of that name: " << ::GetLastError();
    EXPECT_EQ(try_from_another_thread(mutex), static_cast<DWORD>(WAIT_TIMEOUT));
    { FolderLock drop = std::move(*held); }
    EXPECT_EQ(try_from_another_thread(mutex), static_cast<DWORD>(WAIT_OBJECT_0));
    ::CloseHandle(mutex);
  }
}

}  // namespace
}  // namespace kelvra::platform
