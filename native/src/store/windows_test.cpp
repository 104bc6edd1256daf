// The stored files among what only Windows has: the roaming known folder,
// which no variable moves, and devices and named pipes standing where a
// file is read. Built for Windows only; posix_test.cpp holds the POSIX forms.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <future>
#include <string>
#include <utility>

#include "platform/platform.h"
#include "store/stored_file.h"

namespace kelvra::store {
namespace {

namespace fs = std::filesystem;

TEST(AppDataDir, RoamingKnownFolderJoinedWithTheIdentifierIsCreated) {
  auto roaming = platform::roaming_app_data_dir();
  ASSERT_TRUE(roaming) << error_to_string(roaming.error());
  const fs::path expected = *roaming / "com.kelvra.launcher";
  std::error_code ignored;
  const bool was_there = fs::exists(expected, ignored);
  auto dir = app_data_dir(AppHandle{});
  ASSERT_TRUE(dir) << error_to_string(dir.error());
  EXPECT_EQ(*dir, expected);
  EXPECT_TRUE(fs::is_directory(expected));
  // The user's own folder is left as the test found it.
  if (!was_there) fs::remove(expected, ignored);
}

TEST(ReadTextFile, ADeviceOrANamedPipeIsRefusedAndNothingWaits) {
  const std::wstring pipe_name =
      L"\\\\.\\pipe\\kelvra-store-test-" + std::to_wstring(::GetCurrentProcessId());
  HANDLE server = ::CreateNamedPipeW(pipe_name.c_str(), PIPE_ACCESS_OUTBOUND,
                                     PIPE_TYPE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(server, INVALID_HANDLE_VALUE);
  for (const fs::path& path : {fs::path(L"NUL"), fs::path(std::wstring(pipe_name))}) {
    SCOPED_TRACE(platform::path_text(path));
    // A read that waits for a writer would hold the command for ever; give
    // it a few seconds, then close the pipe so the test ends either way.
    auto read = std::async(std::launch::async, [&] { return read_text_file(path); });
    if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "the read waits for a writer";
      ::CloseHandle(std::exchange(server, INVALID_HANDLE_VALUE));
    }
    auto text = read.get();
    ASSERT_FALSE(text);
    EXPECT_EQ(error_to_string(text.error()), "Not a regular file");
  }
  if (server != INVALID_HANDLE_VALUE) ::CloseHandle(server);
}

}  // namespace
}  // namespace kelvra::store
