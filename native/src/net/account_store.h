// Who is signed in, and where the account server is.
//
// The account lives only in account.json of the application data folder;
// every command reads it anew. In memory the token is plain text; in the file
// it is protected for the current user (platform::protect_for_user).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "handle/app_handle.h"
#include "json/record.h"
#include "model/settings.h"

namespace kelvra::net {

// The signed-in account. Signed in exactly when `token` is present.
struct Account {
  std::optional<std::string> token = std::nullopt;
  std::optional<std::string> email = std::nullopt;
  friend bool operator==(const Account&, const Account&) = default;
};

constexpr auto describe(json::Tag<Account>) {
  using namespace json;
  return record<Account>("Account", defaulted("token", &Account::token),
                         defaulted("email", &Account::email));
}

inline constexpr char k_account_file[] = "account.json";

// The account server used when the settings name none.
inline constexpr std::string_view k_builtin_account_server = "https://accounts.kelvra.app";

// The `accountUrl` setting trimmed of white space when it is not blank, else
// the built-in address; either way without any trailing "/".
[[nodiscard]] std::string account_base(const model::Settings& settings);

// The stored account; the empty Account when the file is missing,
// unreadable or invalid. A token that does not unprotect is taken as stored.
[[nodiscard]] Account load_account(const AppHandle& app);

// Writes account.json, readable by the user alone (the empty Account clears
// it; the file stays). The token is protected first; when that fails the
// file is not touched.
[[nodiscard]] Result<void> save_account(const AppHandle& app, const Account& account);

}  // namespace kelvra::net
