// Path templates of installed programs and the checks for host applications.
//
// A template names a program by %NAME% environment variables and a leading
// "~/" for the profile folder, as the catalog writes it for Windows, where
// forward and back slashes are both separators.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "model/app_entry.h"

namespace kelvra::install {

namespace fs = std::filesystem;

// The template with its variables and "~/" filled in. Never fails: what
// cannot be filled in stays as written.
[[nodiscard]] fs::path expand_path(std::string_view path_template);

// The first template, in list order, whose expanded path exists (links
// followed; a file or a folder). A path that names a network share or a
// device counts as missing without being looked up.
[[nodiscard]] std::optional<fs::path> first_existing_path(
    const std::vector<std::string>& templates);

// The first existing path of the component's launch list for "windows" (that
// key only); none when it has no such list.
[[nodiscard]] std::optional<fs::path> find_launch_path(const model::Component& component);

// Advances `position` over `required` to just behind the next entry whose host
// application (DaVinci Resolve or Blender) is missing on this computer and
// answers that entry as written; none once the list is used up.
[[nodiscard]] std::optional<std::string> next_missing_requirement(
    const std::vector<std::string>& required, std::size_t& position);

}  // namespace kelvra::install
