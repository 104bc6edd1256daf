/*
 * Holds the process's GitHub API base and rewrites addresses against it. prepare_github_access
 * builds the base from the settings and stores it, then reads the account for a token;
 * read_github_access does the same from stored settings on the blocking pool. uses_proxy, api_url
 * and on_account_server read the base through api_base at call time, so a later prepare changes
 * their answers at once. The request helpers and proxy_error_text don't touch that shared state.
 */
#include "net/github.h"

#include <curl/curl.h>

#include <mutex>
#include <shared_mutex>
#include <system_error>

#include "base/text.h"
#include "json/reader.h"
#include "net/account_store.h"
#include "store/settings.h"

namespace kelvra::net {
namespace {

// The process's GitHub API base: empty until the first prepare_github_access.
// Held only to copy or replace the text, never across other work.
std::shared_mutex g_base_mutex;
std::string g_base;

struct Origin {
  std::string scheme;
  std::string host;
  std::string port;
  friend bool operator==(const Origin&, const Origin&) = default;
};

// Scheme, host and port (the scheme's default when none is written), or none
// when the address does not parse.
std::optional<Origin> origin_of(std::string_view address) {
  // The handle is released by hand below, so a new early return after this point must clean it up
  // too.
  CURLU* url = curl_url();
  if (!url) return std::nullopt;
  std::optional<Origin> origin;
  if (curl_url_set(url, CURLUPART_URL, std::string(address).c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    // With CURLU_DEFAULT_PORT an https address without a port yields "443", which makes it equal
    // to one that writes :443.
    if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(url, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      origin = Origin{to_lower(scheme), to_lower(host), port};
    }
    // The chain above stops at the first failure and leaves later pointers null, which curl_free
    // accepts.
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(url);
  return origin;
}

}  // namespace

std::optional<std::string> prepare_github_access(const AppHandle& app,
                                                 const model::Settings& settings) {
  // Built before the lock is taken, so that just the move happens under it.
  std::string base = account_base(settings) + "/gh";
  try {
    std::unique_lock lock(g_base_mutex);
    g_base = std::move(base);
  } catch (const std::system_error&) {
    // The value stays as it was.
  }
  Account account = load_account(app);
  if (account.token && !account.token->empty()) return std::move(account.token);
  return std::nullopt;
}

runtime::Task<Result<std::optional<std::string>>> read_github_access(AppHandle app) {
  // Captures its own copy of the handle, since the work runs on the blocking pool.
  auto read_access = [app] {
    const model::Settings settings = store::load_settings(app);
    return prepare_github_access(app, settings);
  };
  co_return co_await runtime::blocking(std::move(read_access));
}

std::string api_base() {
  std::string base;
  try {
    std::shared_lock lock(g_base_mutex);
    base = g_base;
  } catch (const std::system_error&) {
    // An empty base takes the same fallback below as one that was not set yet.
    base.clear();
  }
  return base.empty() ? std::string(k_public_github_api) : base;
}

bool uses_proxy() { return api_base() != k_public_github_api; }

std::string api_url(std::string_view address) {
  if (!address.starts_with(k_public_github_api)) return std::string(address);
  return api_base() + std::string(address.substr(k_public_github_api.size()));
}

Request with_accept(Request request, std::string_view value) {
  request.set_header("Accept", std::string(value));
  return request;
}

Request bearer(Request request, std::string_view token) {
  request.set_header("Authorization", "Bearer " + std::string(token));
  return request;
}

Error reach_error(const Error& transport, std::string message) {
  return make_error(std::move(message), transport);
}

runtime::Task<std::optional<std::string>> proxy_error_text(Response response) {
  auto body = co_await response.bytes();
  if (!body) co_return std::nullopt;
  auto value = json::parse(*body);
  if (!value || !value->is_object()) co_return std::nullopt;
  const json::Value* error = value->find("error");
  // An empty string still counts as text; a number, null or object does not.
  if (!error || !error->if_string()) co_return std::nullopt;
  co_return *error->if_string();
}

bool on_account_server(std::string_view address) {
  auto target = origin_of(address);
  auto base = origin_of(api_base());
  // Both origins must exist before they are dereferenced, so an address that does not parse gives
  // false.
  return target && base && *target == *base;
}

}  // namespace kelvra::net
