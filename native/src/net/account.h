// The account server: its one request helper and the account's steps.
//
// Sign-in is a device-code flow: `sign_in_start` asks the server for a code
// and opens its confirmation page in the browser, and the front end then
// calls `sign_in_poll` until the server answers "ok", which stores the
// account. `account_status`, `request_access` and `sign_out` work on the
// stored account afterwards. Every step reads the settings and the
// account anew and keeps nothing between calls.
//
// The token goes only to the account server (its address comes from
// `account_base`), only as the bearer header, and never into an error text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "handle/app_handle.h"
#include "json/value.h"
#include "model/settings.h"
#include "runtime/runtime.h"

namespace kelvra::net {

// What the launcher calls itself when it asks for a device code.
inline constexpr std::string_view k_device_label = "Kelvra on Windows";

// Sends one request to the account server's JSON API: `account_base` of the
// settings followed directly by `path`. `method` "POST" sends a POST, any
// other text a GET. `body`, when given, goes as compact JSON with the content
// type "application/json"; `token`, when given, as the bearer.
//
// Gives the answer's JSON value for a status of 200 to 299 (null when the
// body is not JSON). Fails with the client's own error when no client can be
// built, with "Couldn't reach the Kelvra account server" caused by the
// transport error when no answer arrives, and otherwise with the answer's
// "error" text or "The account server had a problem".
[[nodiscard]] runtime::Task<Result<json::Value>> account_request(model::Settings settings,
                                                                 std::string method,
                                                                 std::string path,
                                                                 std::optional<json::Value> body,
                                                                 std::optional<std::string> token);

// ---- The account's steps ----------------------------------------------------
// Each reads the settings and the account anew. The arguments are taken by
// value: the task keeps its own copies for as long as it runs.

// A sign-in waiting for the user to confirm its code.
struct DeviceSignIn {
  std::string user_code;
  std::string device_code;
  std::string verify_url;
  std::uint64_t interval = 0;  // seconds between two polls
};

// Asks for a device code and opens its confirmation page.
[[nodiscard]] runtime::Task<Result<DeviceSignIn>> sign_in_start(AppHandle app);

// Where a sign-in stands: confirmed (the account is then stored) with the
// account's email, or not yet with the server's status as it came.
struct SignInPoll {
  bool confirmed = false;
  std::optional<std::string> email;
  json::Value status;
};

// Asks whether the device code was confirmed.
[[nodiscard]] runtime::Task<Result<SignInPoll>> sign_in_poll(AppHandle app,
                                                             std::string device_code);

// Never fails: {signedIn: false} with no account stored, the offline form
// {email, error, offline: true, signedIn: true} when the server cannot
// answer, otherwise the account server's answer unchanged.
[[nodiscard]] runtime::Task<Result<json::Value>> account_status(AppHandle app);

// Asks for access to an app, with an optional note. Answers the request's
// status text from the server, "pending" when it gives none.
[[nodiscard]] runtime::Task<Result<std::string>> request_access(AppHandle app, std::string app_id,
                                                                std::optional<std::string> note);

// Tells the server (outcome ignored) and clears the stored account.
[[nodiscard]] runtime::Task<Result<void>> sign_out(AppHandle app);

// Whether an address may be handed to the system opener as a web page: only
// http and https addresses are, so an answer of the server cannot make the
// launcher open a file or start a program.
[[nodiscard]] bool is_web_address(std::string_view address);

}  // namespace kelvra::net
