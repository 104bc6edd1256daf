// Operating-system services, one declaration each.
//
// The POSIX implementation lives in platform/posix/, the Windows one in
// platform/windows/; CMake picks the files, so callers never see #ifdef.
// Each service is implemented in a file of its own (folders.cpp, process.cpp,
// opener.cpp, protect.cpp, lock.cpp).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kelvra::platform {

namespace fs = std::filesystem;

// ---- Environment and known folders (folders.cpp) --------------------------

// The value of an environment variable, or none when it is unset.
[[nodiscard]] std::optional<std::string> env(std::string_view name);

// The user's roaming application-data folder (Windows: RoamingAppData;
// POSIX: $XDG_CONFIG_HOME, else ~/.config).
[[nodiscard]] Result<fs::path> roaming_app_data_dir();

// The user's local data folder for machine-bound secrets (Windows:
// LocalAppData; POSIX: $XDG_DATA_HOME, else ~/.local/share).
[[nodiscard]] Result<fs::path> local_data_dir();

// The user's profile folder (Windows: Profile; POSIX: $HOME).
[[nodiscard]] Result<fs::path> profile_dir();

// The user's Downloads folder (Windows: Downloads; POSIX: the XDG download
// folder, else ~/Downloads).
[[nodiscard]] Result<fs::path> downloads_dir();

// The system temporary folder.
[[nodiscard]] fs::path temp_dir();

// The folder that stands for a Windows known-folder variable when the
// variable is unset: "PROGRAMDATA", "APPDATA", "CommonProgramFiles" or
// "ProgramFiles" (Windows: "C:\ProgramData" and the like). Empty for any
// other name.
[[nodiscard]] fs::path default_for_env(std::string_view name);

// ---- Processes (process.cpp) ----------------------------------------------

// The number of logical processors this process may run on (at least 1).
[[nodiscard]] unsigned processor_count();

struct ProcessOutput {
  int exit_code = 0;
  std::string out;
  std::string err;
};

// The full path of a program found on the program search path.
[[nodiscard]] Result<fs::path> find_program(std::string_view name);

// Runs a program without a window, waits for it and captures its output.
[[nodiscard]] Result<ProcessOutput> run_captured(const fs::path& program,
                                                 const std::vector<std::string>& args);

// Starts a program as the user by plain process creation and does not wait.
[[nodiscard]] Result<void> spawn_detached(const fs::path& program,
                                          const std::vector<std::string>& args);

// ---- Opener (opener.cpp) ----------------------------------------------------

// Opens an address or a path with the system's default handler.
[[nodiscard]] Result<void> open_with_default(std::string_view address_or_path);

// Shows an item selected in the file manager.
[[nodiscard]] Result<void> reveal_in_file_manager(const fs::path& path);

// Where opener calls go instead of the system when set (tests and the
// headless runner): kind is "open" or "reveal". Pass an empty function to
// restore the real opener.
using OpenerRecorder = std::function<void(std::string_view kind, std::string_view target)>;
void set_opener_recorder(OpenerRecorder recorder);

// ---- Per-user data protection (protect.cpp) -------------------------------

// Protects a secret for the current user; the result is printable text.
[[nodiscard]] Result<std::string> protect_for_user(std::string_view secret);

// Reverses protect_for_user.
[[nodiscard]] Result<std::string> unprotect_for_user(std::string_view protected_text);

// ---- Stored-file lock (lock.cpp) ------------------------------------------

// Serialises writers of one folder's stored files across processes (advisory; adds no file).
// Held while it lives; moving it hands the hold on.
class FolderLock {
 public:
  FolderLock(FolderLock&& other) noexcept;
  FolderLock& operator=(FolderLock&& other) noexcept;
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;
  ~FolderLock();

 private:
  friend Result<FolderLock> lock_folder(const fs::path& folder);
  explicit FolderLock(std::intptr_t handle) : handle_(handle) {}
  void release();

  std::intptr_t handle_ = -1;
};

// Waits until no other process (nor another lock of this one) holds the
// folder's lock, then takes it. Fails with the system's error when the
// folder cannot be opened.
[[nodiscard]] Result<FolderLock> lock_folder(const fs::path& folder);

}  // namespace kelvra::platform
