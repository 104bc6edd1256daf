#include "net/account_store.h"

#include "base/text.h"
#include "platform/platform.h"
#include "store/stored_file.h"

namespace kelvra::net {

std::string account_base(const model::Settings& settings) {
  std::string_view base = k_builtin_account_server;
  if (settings.account_url) {
    const std::string_view trimmed = trim_white_space(*settings.account_url);
    if (!trimmed.empty()) base = trimmed;
  }
  while (base.ends_with('/')) base.remove_suffix(1);
  return std::string(base);
}

Account load_account(const AppHandle& app) {
  auto text = store::read_stored_file(app, k_account_file);
  if (!text) return {};
  auto account = json::from_text<Account>(*text);
  if (!account) return {};
  if (account->token) {
    // A token written by hand, or sealed for another user, is taken as it stands.
    auto plain = platform::unprotect_for_user(*account->token);
    if (plain && is_valid_utf8(*plain)) account->token = std::move(*plain);
  }
  return std::move(*account);
}

Result<void> save_account(const AppHandle& app, const Account& account) {
  if (auto dir = store::app_data_dir(app); !dir) return fail(dir.error());
  Account stored = account;
  if (account.token) {
    auto sealed = platform::protect_for_user(*account.token);
    if (!sealed) return fail(sealed.error());
    stored.token = std::move(*sealed);
  }
  // The file holds the e-mail address in clear and the sealed token: the
  // user's alone.
  return store::write_stored_file(app, k_account_file, json::to_pretty(stored),
                                  {.access = store::FileAccess::owner_only});
}

}  // namespace kelvra::net
