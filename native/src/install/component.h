// The component installer: turns one downloaded release file into installed
// files ("files": a ZIP archive mapped into the install places) or into an
// installed program ("installer": an MSI or EXE run with administrator rights).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "model/app_entry.h"
#include "model/installed.h"

namespace kelvra::install {

namespace fs = std::filesystem;

// Installs one component from `download`, unpacking into `work_dir` (the
// install's own temporary folder). Blocks until everything, any installer run
// and permission prompt included, is over. The record lists every file and
// bundle folder written ("files") or the installed program's path
// ("installer").
[[nodiscard]] Result<model::InstalledComponent> install_component(const fs::path& download,
                                                                  const model::Component& component,
                                                                  const fs::path& work_dir);

// How an installer's exit code is judged: 0 and 3010 (Windows Installer's
// success with a restart to come) succeed, 1602 (a cancelled install) fails
// with "Install cancelled", any other with "The installer exited with code {}".
[[nodiscard]] Result<void> installer_exit_outcome(int exit_code);

// The folder of the unpacked archive that holds the rules' `from` folders:
// the extraction folder itself when one of them sits directly in it, else the
// shallowest folder up to four levels down that holds one (the first met in
// name order among equals), else the extraction folder.
[[nodiscard]] fs::path find_content_root(const fs::path& extraction,
                                         const std::vector<model::MapRule>& rules);

// The `from` of each rule, in order.
[[nodiscard]] std::vector<std::string> expected_folder_names(
    const std::vector<model::MapRule>& rules);

// The text after the last dot of the path's last part, lower-cased; empty
// when there is none (no dot, or only a leading one) or it is not valid text.
[[nodiscard]] std::string lowercase_extension(const fs::path& path);

}  // namespace kelvra::install
