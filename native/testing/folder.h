// The test kit's ground: a fresh folder for one test, environment changes
// undone when the test ends, whole-file reads and writes, and the text a
// failed system call is expected to give on this system. They reach the
// system through platform.h, so they build for Linux and for Windows.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace kelvra::testing {

namespace fs = std::filesystem;

// A fresh folder of this user's own under the system temporary folder,
// removed with everything in it (read-only folders too) when it goes.
class TempFolder {
 public:
  TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  ~TempFolder();

  [[nodiscard]] const fs::path& path() const { return path_; }
  [[nodiscard]] fs::path operator/(const fs::path& sub) const { return path_ / sub; }

 private:
  fs::path path_;
};

// Environment changes, each undone (in reverse) when the object goes. On
// Windows the C run-time's copy and the system's change together, so
// libcurl, getenv and platform::env() read the same value.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  // Sets one variable (or, with none, removes it) for the object's life.
  ScopedEnv(const std::string& name, const std::optional<std::string>& value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void remember(const std::string& name);
  std::map<std::string, std::optional<std::string>> saved_;
};

// Sets or removes a variable of this process for good (ScopedEnv undoes its own).
void set_env(const std::string& name, const std::optional<std::string>& value);

// Makes `folder` the system temporary folder for the object's life: TMPDIR
// on POSIX, TMP and TEMP on Windows.
void use_temp_folder(ScopedEnv& env, const fs::path& folder);

// Removes the proxy variables for good, so tests talk to loopback only,
// whatever proxy the machine names.
void clear_proxy_env();

// Writes the bytes, creating missing parent folders.
void write_file(const fs::path& path, std::string_view bytes);
// The whole file, or an empty text when it cannot be read.
[[nodiscard]] std::string read_file(const fs::path& path);
// The whole file, or none when it cannot be opened.
[[nodiscard]] std::optional<std::string> read_file_if_any(const fs::path& path);

// Whether this system is Windows (the Windows build's tests under Wine).
// Tests that need a fixture only POSIX gives skip themselves on Windows with
// their reason, through the macros below; nothing else asks.
[[nodiscard]] bool on_windows();

// build/bin, where the test binaries land beside the test tools: the folder
// CTest names in KELVRA_BIN_DIR, else the running test binary's own.
[[nodiscard]] fs::path bin_dir();
// The file name of a program of this system: the name itself on POSIX, the
// name and ".exe" on Windows.
[[nodiscard]] std::string program_file_name(std::string_view program);
// Why this process cannot make symbolic links (Wine makes none), or none
// when it can: tried once, with a link in the system temporary folder.
[[nodiscard]] std::optional<std::string> links_unavailable();

// The text of a failed system call as the launcher shows it. POSIX's is the
// C library's own, the same wherever the tests run, and is given whole.
// Windows words its messages by its version and language (Wine words them
// again differently), so there the failure must carry the Win32 code given
// and the system's own message for it.
[[nodiscard]] std::string system_error_text(std::string_view posix_text,
                                            unsigned long windows_code);

}  // namespace kelvra::testing

// Skips the test on Windows, giving the reason: a POSIX-only fixture.
#define KELVRA_POSIX_ONLY(reason)                         \
  do {                                                    \
    if (::kelvra::testing::on_windows()) {                \
      GTEST_SKIP() << "Skipped on Windows: " << (reason); \
    }                                                     \
  } while (false)

// The user's known folders (roaming data, Downloads, profile) come from HOME
// and the XDG variables on POSIX, which the tests point into their own
// folder; Windows gives them from the shell, for the real user.
#define KELVRA_NEEDS_MOVABLE_KNOWN_FOLDERS()                                                 \
  KELVRA_POSIX_ONLY(                                                                         \
      "the user's known folders (roaming data, Downloads, profile) come from the shell, so " \
      "the test cannot point them into its own folder")

// Expected texts that spell the launcher's paths with '/' between every
// part, where on Windows it joins a place's folder and what lies below it
// with '\'.
#define KELVRA_NEEDS_SLASHED_PATHS()                                                       \
  KELVRA_POSIX_ONLY(                                                                       \
      "its expected texts spell paths with '/' throughout, where the launcher on Windows " \
      "joins a folder and what lies below it with '\\'")

// Skips the test where symbolic links cannot be made, giving the reason.
#define KELVRA_NEEDS_LINKS()                                                                   \
  do {                                                                                         \
    if (auto kelvra_why = ::kelvra::testing::links_unavailable()) GTEST_SKIP() << *kelvra_why; \
  } while (false)
