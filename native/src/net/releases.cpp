#include "net/releases.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>

#include "net/github.h"

namespace kelvra::net {
namespace {

constexpr std::string_view k_unset_repo_marker = "REPLACE-";
constexpr std::string_view k_release_accept = "application/vnd.github+json";

// The request for one release address, with the token only when it goes to
// the account server's proxy.
Request release_request(const std::string& url, const std::optional<std::string>& token) {
  Request request = with_accept(Request::get(url), k_release_accept);
  if (token && uses_proxy() && on_account_server(url)) request = bearer(std::move(request), *token);
  return request;
}

// Sends a release request and gives the body of a 200 answer, or the error
// of the status table.
runtime::Task<Result<std::string>> fetch_release_body(HttpClient client, std::string url,
                                                      std::optional<std::string> token,
                                                      std::string repo) {
  const bool proxy = uses_proxy();
  auto sent = co_await client.send(release_request(url, token));
  if (!sent) {
    co_return fail(
        reach_error(sent.error(), proxy ? "Couldn't reach Kelvra" : "Couldn't reach GitHub"));
  }
  Response response = std::move(*sent);
  const int status = response.status();
  if (proxy && !response.is_success() && status != 404) {
    // The proxy's own text, when it gives one, is the error.
    const std::optional<std::string> server_text = co_await proxy_error_text(std::move(response));
    co_return fail(detail::release_status_error(status, proxy, server_text, repo).value());
  }
  if (auto error = detail::release_status_error(status, proxy, std::nullopt, repo)) {
    co_return fail(std::move(*error));
  }
  auto body = co_await response.bytes();
  if (!body) co_return fail(body.error());
  co_return std::move(*body);
}

bool unset_repo(std::string_view repo) {
  return repo.find(k_unset_repo_marker) != std::string_view::npos;
}

tl::unexpected<Error> unset_repo_error() {
  return fail("This app's GitHub repo hasn't been set in the catalog yet");
}

// The tag is the prefix followed by one or more digits and dots.
bool tag_fits_prefix(std::string_view tag, std::string_view prefix) {
  if (tag.size() <= prefix.size() || tag.substr(0, prefix.size()) != prefix) return false;
  std::string_view rest = tag.substr(prefix.size());
  return std::all_of(rest.begin(), rest.end(),
                     [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

}  // namespace

namespace detail {

std::optional<Error> release_status_error(int status, bool proxy,
                                          const std::optional<std::string>& server_text,
                                          std::string_view repo) {
  if (proxy && (status < 200 || status > 299)) {
    if (status == 404) return make_error("Not published yet");
    if (server_text) return make_error(*server_text);
    return make_error(fmt::format("Kelvra returned an error ({})", status));
  }
  switch (status) {
    case 200:
      return std::nullopt;
    case 401:
      return make_error("Sign in to Kelvra to continue");
    case 403:
    case 429:
      return make_error("GitHub is limiting requests. Try again in a few minutes.");
    case 404:
      return make_error("Not published yet");
    default:
      return make_error(fmt::format("GitHub returned an error ({}) for {}", status, repo));
  }
}

}  // namespace detail

runtime::Task<Result<std::vector<model::Release>>> list_releases(HttpClient client,
                                                                 std::string repo,
                                                                 std::optional<std::string> token) {
  if (unset_repo(repo)) co_return unset_repo_error();
  std::string url =
      api_url(fmt::format("{}/repos/{}/releases?per_page=100", k_public_github_api, repo));
  auto body =
      co_await fetch_release_body(std::move(client), std::move(url), std::move(token), repo);
  if (!body) co_return fail(body.error());
  auto releases = model::parse_release_list(*body);
  if (!releases) co_return fail(decode_error(releases.error()));
  std::erase_if(*releases, [](const model::Release& r) { return r.draft; });
  co_return std::move(*releases);
}

runtime::Task<Result<FoundRelease>> fetch_release(HttpClient client, model::AppEntry entry,
                                                  std::string repo,
                                                  std::optional<std::string> token) {
  if (entry.tag_prefix) {
    const std::string& prefix = *entry.tag_prefix;
    auto list = co_await list_releases(std::move(client), std::move(repo), std::move(token));
    if (!list) co_return fail(list.error());
    for (model::Release& release : *list) {
      if (!tag_fits_prefix(release.tag_name, prefix)) continue;
      std::string version =
          strip_v_prefix(std::string_view(release.tag_name).substr(prefix.size()));
      // Named first: g++ 12 destroys a braced temporary in co_return twice.
      FoundRelease found{std::move(release), std::move(version)};
      co_return found;
    }
    co_return fail(fmt::format("Not published yet ({}\u2026)", prefix));
  }

  if (unset_repo(repo)) co_return unset_repo_error();
  std::string url = api_url(fmt::format("{}/repos/{}/releases/latest", k_public_github_api, repo));
  auto body =
      co_await fetch_release_body(std::move(client), std::move(url), std::move(token), repo);
  if (!body) co_return fail(body.error());
  auto release = parse_release_text(*body);
  if (!release) co_return fail(decode_error(release.error()));
  std::string version = strip_v_prefix(release->tag_name);
  FoundRelease found{std::move(*release), std::move(version)};
  co_return found;
}

Result<model::Release> parse_release_text(std::string_view body) {
  return model::parse_release_answer(body);
}

const std::string* asset_pattern_for(const model::Component& component, std::string_view platform) {
  if (auto it = component.assets.find(platform); it != component.assets.end()) return &it->second;
  if (auto it = component.assets.find("any"); it != component.assets.end()) return &it->second;
  return nullptr;
}

Result<const model::Asset*> find_asset(const std::vector<model::Asset>& assets,
                                       std::string_view pattern) {
  RE2::Options options;
  options.set_log_errors(false);  // the error travels in the result instead
  RE2 re(pattern, options);
  if (!re.ok()) {
    return fail(make_error(fmt::format("Bad asset pattern in catalog: {}", pattern),
                           make_error(re.error())));
  }
  for (const model::Asset& asset : assets) {
    if (RE2::PartialMatch(asset.name, re)) return &asset;
  }
  return nullptr;
}

}  // namespace kelvra::net
