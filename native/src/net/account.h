// The account server: its one request helper and the account commands.
//
// Sign-in is a device-code flow: `sign_in_start` asks the server for a code
// and opens its confirmation page in the browser, and the front end then
// calls `sign_in_poll` until the server answers "ok", which stores the
// account. `account_status`, `request_access` and `sign_out` work on the
// stored account afterwards. Every command body reads the settings and the
// account anew and keeps nothing between calls.
//
// The token goes only to the account server (its address comes from
// `account_base`), only as the bearer header, and never into an error text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "json/args.h"
#include "json/value.h"
#include "model/settings.h"
#include "runtime/runtime.h"
#include "store/app_handle.h"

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

// ---- Command bodies ---------------------------------------------------------
// Each takes the command's arguments as the shell hands them over and answers
// the call's value, or the error whose text the front end shows. Both are
// taken by value: the task keeps its own copies for as long as it runs.

// No arguments. Answers {userCode, deviceCode, verifyUrl, interval}.
[[nodiscard]] runtime::Task<Result<json::Value>> sign_in_start(AppHandle app, json::CallArgs args);

// `deviceCode` (text). Answers {email, status: "ok"} once confirmed, after
// storing the account; otherwise {status} as the server gave it.
[[nodiscard]] runtime::Task<Result<json::Value>> sign_in_poll(AppHandle app, json::CallArgs args);

// No arguments. Never fails: {signedIn: false} with no account stored, the
// offline form {email, error, offline: true, signedIn: true} when the server
// cannot answer, otherwise the server's answer unchanged.
[[nodiscard]] runtime::Task<Result<json::Value>> account_status(AppHandle app, json::CallArgs args);

// `appId` (text) and `note` (text, null or absent). Answers the request's
// status text from the server, "pending" when it gives none.
[[nodiscard]] runtime::Task<Result<json::Value>> request_access(AppHandle app, json::CallArgs args);

// No arguments. Tells the server (outcome ignored) and clears the stored
// account. Answers null.
[[nodiscard]] runtime::Task<Result<json::Value>> sign_out(AppHandle app, json::CallArgs args);

// Whether an address may be handed to the system opener as a web page: only
// http and https addresses are, so an answer of the server cannot make the
// launcher open a file or start a program.
[[nodiscard]] bool is_web_address(std::string_view address);

}  // namespace kelvra::net
