// Downloading one release file into a folder, with "progress" events.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/error.h"
#include "model/release.h"
#include "net/http.h"
#include "runtime/runtime.h"
#include "store/app_handle.h"

namespace kelvra::net {

// Bytes between two "progress" events of one download.
inline constexpr std::uint64_t k_progress_step = 256 * 1024;
// The most one write on the blocking pool carries.
inline constexpr std::size_t k_write_piece = 2 * 1024 * 1024;

// Streams `asset` into `folder` (created when missing) as the last component
// of its name, replacing a file of that name, and gives the file's path.
//
// The request goes to the API address (`api_url` of asset.url, accepting
// "application/octet-stream") unless there is neither a token nor a proxy
// base, in which case the public download address is fetched with "*/*".
// The token goes only to the account server. Events carry `app_id` and
// `label`, one per 256 KiB and one when the count reaches the total.
//
// When the asset carries a "sha256:" digest, the file is checked against it
// and removed when it does not match. A name without a usable last
// component fails before anything is sent or written.
[[nodiscard]] runtime::Task<Result<std::filesystem::path>> download_asset(
    AppHandle app, HttpClient client, model::Asset asset, std::optional<std::string> token,
    std::filesystem::path folder, std::string app_id, std::string label);

// The last component of an asset name (after its last "/" or "\", without
// a drive part such as "C:"); none when that is empty, ".", ".." or holds a
// NUL.
[[nodiscard]] std::optional<std::string> asset_file_name(std::string_view name);

}  // namespace kelvra::net
