// Finding what to install: a repository's releases, an app's release with
// its version text, and the file of one component.
//
// Every request goes to the GitHub API base (the account server's GitHub
// proxy once prepare_github_access has run), with the token as bearer only
// while the base is the proxy.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "model/app_entry.h"
#include "model/release.h"
#include "net/http.h"
#include "net/version.h"  // strip_v_prefix
#include "runtime/runtime.h"

namespace kelvra::net {

// An app's release and the version text taken from its tag.
struct FoundRelease {
  model::Release release;
  std::string version;
};

// The repository's non-draft releases in the server's order (one page of at
// most 100).
[[nodiscard]] runtime::Task<Result<std::vector<model::Release>>> list_releases(
    HttpClient client, std::string repo, std::optional<std::string> token);

// With a tag prefix: the first listed release whose tag is the prefix and
// then only digits and dots. Without one: the repository's latest release.
[[nodiscard]] runtime::Task<Result<FoundRelease>> fetch_release(HttpClient client,
                                                                model::AppEntry entry,
                                                                std::string repo,
                                                                std::optional<std::string> token);

// One release object and nothing but white space after it.
[[nodiscard]] Result<model::Release> parse_release_text(std::string_view body);

// The component's asset pattern for the platform key, else for "any"; none
// when it has neither. Points into the component.
[[nodiscard]] const std::string* asset_pattern_for(const model::Component& component,
                                                   std::string_view platform);

// The first asset whose name contains a match of `pattern` (RE2 syntax,
// unanchored), none when no name matches; fails when the pattern does not
// compile. Points into `assets`.
[[nodiscard]] Result<const model::Asset*> find_asset(const std::vector<model::Asset>& assets,
                                                     std::string_view pattern);

namespace detail {
// The status table of release answers: none for a 200 that is to be read,
// else the error. `server_text` is the proxy's "error" text, when it gave one.
[[nodiscard]] std::optional<Error> release_status_error(
    int status, bool proxy, const std::optional<std::string>& server_text, std::string_view repo);
}  // namespace detail

}  // namespace kelvra::net
