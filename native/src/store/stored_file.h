// The application data folder and the one way its stored files are read
// and written.
//
// A write goes to "<name>.tmp" (the file name with its extension replaced),
// is flushed to disk, and is then moved over the target, so a reader sees
// the old file or the new one, never a part. Writers of one file are
// serialised inside the process: two commands never share the temporary
// file, and `update_stored_file` lets a read-change-write finish before the
// next one starts, so concurrent updates do not lose each other's changes.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "store/app_handle.h"

namespace kelvra::store {

namespace fs = std::filesystem;

inline constexpr char k_app_identifier[] = "com.kelvra.launcher";

// The handle's override, else the roaming application-data folder joined
// with the identifier; created with any missing parents. Fails with
// "unknown path" when the folder cannot be told, or with the system's error
// when it cannot be created.
[[nodiscard]] Result<fs::path> app_data_dir(const AppHandle& app);

// The whole file; the system's error when it cannot be read, and
// "stream did not contain valid UTF-8" when it is not UTF-8 text.
[[nodiscard]] Result<std::string> read_text_file(const fs::path& path);

// A stored file of the application data folder (`name` such as
// "account.json"), read whole.
[[nodiscard]] Result<std::string> read_stored_file(const AppHandle& app, std::string_view name);

// Replaces a stored file with `text` through its temporary file.
[[nodiscard]] Result<void> write_stored_file(const AppHandle& app, std::string_view name,
                                             std::string_view text);

// Reads the stored file (none when it is missing or unreadable), hands it to
// `change` and writes the text that `change` returns, all while holding the
// file's write lock. When `change` fails, nothing is written and its error
// is returned.
using StoredFileChange = std::function<Result<std::string>(std::optional<std::string> current)>;
[[nodiscard]] Result<void> update_stored_file(const AppHandle& app, std::string_view name,
                                              const StoredFileChange& change);

}  // namespace kelvra::store
