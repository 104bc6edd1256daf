// The numbered records that the store writer writes and the crash tests
// read back: record N of each stored file carries N where a reader can find
// it, and is large enough (some kilobytes) that a write is not one instant.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "handle/app_handle.h"

namespace kelvra::reliability {

// A handle on `data_dir` whose events go nowhere.
[[nodiscard]] AppHandle app_for(const std::filesystem::path& data_dir);

enum class StoredKind { installed, settings, account };

struct StoredKindInfo {
  StoredKind kind;
  std::string_view word;  // the writer's argument
  std::string_view file;  // the stored file's name
};

inline constexpr StoredKindInfo k_stored_kinds[] = {
    {StoredKind::installed, "installed", "installed.json"},
    {StoredKind::settings, "settings", "settings.json"},
    {StoredKind::account, "account", "account.json"},
};

[[nodiscard]] std::optional<StoredKind> stored_kind(std::string_view word);
[[nodiscard]] std::string_view stored_file_name(StoredKind kind);

// The token of record N of account.json; no stored file may hold it in clear.
[[nodiscard]] std::string record_token(std::uint64_t n);

// Writes record N through the store's own save operation.
[[nodiscard]] Result<void> write_record(const AppHandle& app, StoredKind kind, std::uint64_t n);

// Reads the stored file's text strictly as its record and gives N, or the
// reader's error (an empty, cut or otherwise broken file fails here; the
// store's own load would quietly give the empty default instead). For the
// account, the token must also unprotect to record N's token.
[[nodiscard]] Result<std::uint64_t> read_record_number(const AppHandle& app, StoredKind kind,
                                                       std::string_view text);

}  // namespace kelvra::reliability
