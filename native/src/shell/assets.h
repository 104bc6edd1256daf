// The page files compiled into the program, and how a request of the web view
// for one of them is answered.
//
// Everything here is a pure function of the table and the request's address,
// so the rules are tested without a window; the window only moves the answer
// into the web view.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kelvra::shell {

// One file of the page: its key ("/" and its path inside the page folder, as
// in "/ui/components.js") and its bytes as one Brotli stream.
struct Asset {
  std::string_view key;
  std::span<const unsigned char> brotli;
};

// A read-only set of page files, sorted by key (byte order) as the build tool
// writes it.
class AssetTable {
 public:
  constexpr AssetTable() = default;
  constexpr explicit AssetTable(std::span<const Asset> sorted) : assets_(sorted) {}

  // The entry of exactly this key, or none.
  [[nodiscard]] const Asset* find(std::string_view key) const;
  [[nodiscard]] std::span<const Asset> entries() const { return assets_; }

 private:
  std::span<const Asset> assets_;
};

// The table the build made from the page folder (generated source).
[[nodiscard]] AssetTable embedded_assets();

// The window's icons, PNG images of several sizes (generated source).
[[nodiscard]] AssetTable window_icons();

// The decompressed bytes of the entry of exactly this key, or none (also when
// the stored stream cannot be read).
[[nodiscard]] std::optional<std::string> lookup_asset(const AssetTable& table,
                                                      std::string_view key);

// The path a request asks for: the address without query and fragment, without
// `origin` in front (an address of another origin asks for the empty path),
// without one trailing "/", percent-decoded (invalid UTF-8 becomes U+FFFD),
// "index.html" when empty and otherwise without one leading "/".
[[nodiscard]] std::string request_path(std::string_view address, std::string_view origin);

// The key of a path: "/" and the path's parts joined by "/"; both "/" and "\"
// separate parts, empty parts are dropped and ".." is kept as it is (such a
// key matches no entry).
[[nodiscard]] std::string asset_key(std::string_view path);

// The content type of a file served for `path`: its signature unless the path
// ends in ".svg", else the path's extension.
[[nodiscard]] std::string content_type_for(std::string_view path, std::string_view bytes);

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
};

// The answer to a request of the web view for `address` on `origin`: the entry
// of the path, else of the path with ".html", with "/index.html", else the
// page "index.html"; status 500 when none exists. The caller adds the header
// that lets `origin` read the answer.
[[nodiscard]] AssetResponse answer_asset_request(const AssetTable& table, std::string_view address,
                                                 std::string_view origin);

}  // namespace kelvra::shell
