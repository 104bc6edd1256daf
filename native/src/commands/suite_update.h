// The launcher's own update: whether a newer launcher is published in its
// repository, and installing it by starting its setup program.
//
// The repository also carries the LUT and template packs, so only releases
// tagged "v" and a digit count as launcher releases, and of those the first
// listed one is the launcher release, whatever its version.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "handle/app_handle.h"
#include "json/args.h"
#include "json/value.h"
#include "model/app_entry.h"
#include "model/release.h"
#include "net/http.h"
#include "runtime/runtime.h"
#include "shell/shell.h"

namespace kelvra::commands {

inline constexpr std::string_view k_launcher_repo = "Kelvra/kelvra";
inline constexpr std::string_view k_setup_pattern = "(?i)setup\\.exe$";
inline constexpr std::string_view k_launcher_app_id = "launcher";

inline constexpr std::string_view k_no_launcher_release = "No launcher release published yet";
inline constexpr std::string_view k_no_setup_file =
    "The latest launcher release has no file for this computer";

// A tag of at least two characters: a lower-case "v", then an ASCII digit.
[[nodiscard]] bool is_launcher_tag(std::string_view tag);

// The launcher described as the one installer component its release holds.
[[nodiscard]] model::Component launcher_component();

// The first listed launcher release of the launcher's repository.
[[nodiscard]] runtime::Task<Result<model::Release>> fetch_launcher_release(
    net::HttpClient client, std::optional<std::string> token);

// Command body. No arguments. Answers {version, notes} when the launcher
// release is newer than this launcher, else null.
[[nodiscard]] runtime::Task<Result<json::Value>> check_suite_update(AppHandle app,
                                                                    json::CallArgs args);

// Command body. No arguments. Downloads the launcher release's setup program
// into a temporary folder that is kept, starts it without waiting and ends
// the application through `shell` with exit code 0; then answers null.
[[nodiscard]] runtime::Task<Result<json::Value>> install_suite_update(
    std::shared_ptr<shell::Shell> shell, AppHandle app, json::CallArgs args);

}  // namespace kelvra::commands
