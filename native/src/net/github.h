// GitHub access through the account server's GitHub proxy.
//
// Every command that reaches GitHub first calls `prepare_github_access`,
// which points the process-wide GitHub API base at the account server's
// address followed by "/gh" and hands back the signed-in user's token.
// Requests are then built on public GitHub API addresses and moved onto that
// base by `api_url`. The base is the process's one piece of shared mutable
// state; it sits behind a reader-writer lock in github.cpp, and nothing else
// runs while the lock is held.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "handle/app_handle.h"
#include "model/settings.h"
#include "net/http.h"
#include "runtime/runtime.h"

namespace kelvra::net {

// The public GitHub REST API, the prefix that `api_url` replaces.
inline constexpr std::string_view k_public_github_api = "https://api.github.com";

// Points the GitHub API base at `account_base(settings)` + "/gh" and gives
// the stored account token when there is one that is not empty.
[[nodiscard]] std::optional<std::string> prepare_github_access(const AppHandle& app,
                                                               const model::Settings& settings);

// The stored settings and prepare_github_access with them, on the blocking
// pool: the first step of a flow that reaches GitHub.
[[nodiscard]] runtime::Task<Result<std::optional<std::string>>> read_github_access(AppHandle app);

// The current GitHub API base; the public API address until the first
// prepare_github_access.
[[nodiscard]] std::string api_base();

// True when the base is not the public GitHub API address.
[[nodiscard]] bool uses_proxy();

// An address that begins with the public GitHub API address, with that prefix
// replaced by the current base; any other address unchanged.
[[nodiscard]] std::string api_url(std::string_view address);

// The request with its Accept header set to `value`.
[[nodiscard]] Request with_accept(Request request, std::string_view value);

// The request with "Authorization: Bearer {token}".
[[nodiscard]] Request bearer(Request request, std::string_view token);

// `message`, caused by the transport error.
[[nodiscard]] Error reach_error(const Error& transport, std::string message);

// The text under "error" of a failed answer's JSON body, when it is a string.
[[nodiscard]] runtime::Task<std::optional<std::string>> proxy_error_text(Response response);

// True when `address` has the scheme, host and port of the current GitHub API
// base: the only addresses besides the account server's own API that may
// carry the token.
[[nodiscard]] bool on_account_server(std::string_view address);

}  // namespace kelvra::net
