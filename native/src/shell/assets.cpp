/*
 * Answers a web view's requests from a table of Brotli-compressed page files. An address is
 * reduced to a decoded path, the path becomes a table key, and that key is tried with a few
 * fallbacks; the entry found is decompressed and typed by its bytes and the requested path. The
 * functions share no mutable state: the table is passed in and only read, and the constant
 * signature and extension lists are searched in order.
 */
#include "shell/assets.h"

#include <algorithm>
#include <array>

#include "base/text.h"
#include "shell/brotli.h"
#include "shell/navigation.h"

namespace kelvra::shell {

// The binary search relies on the table being sorted by key; in an unsorted one an existing entry
// could be missed. The result points into the array behind the span, so it may outlive this
// AssetTable but not that array.
const Asset* AssetTable::find(std::string_view key) const {
  auto it = std::lower_bound(assets_.begin(), assets_.end(), key,
                             [](const Asset& asset, std::string_view k) { return asset.key < k; });
  // The search gives the first key not below the wanted one, which may be a neighbour: "/main.j"
  // lands on "/main.js".
  if (it == assets_.end() || it->key != key) return nullptr;
  return &*it;
}

std::optional<std::string> lookup_asset(const AssetTable& table, std::string_view key) {
  const Asset* asset = table.find(key);
  if (asset == nullptr) return std::nullopt;
  auto bytes = brotli_decompress(asset->brotli);
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%" and two hex digits become their byte; a "%" without them stays as it is.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int high = hex_value(text[i + 1]);
      const int low = hex_value(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out.push_back(static_cast<char>(high * 16 + low));
        // With the loop's own step this passes all three characters, and the decoded byte is not
        // decoded again: "%2541" gives "%41".
        i += 2;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

}  // namespace

std::string request_path(std::string_view address, std::string_view origin) {
  // Cut before decoding, so an encoded "%3F" or "%23" stays part of the path.
  address = address.substr(0, address.find_first_of("?#"));
  std::string_view path;
  if (is_own_origin(address, origin)) path = address.substr(origin.size());
  if (path.ends_with('/')) path.remove_suffix(1);
  // Decoding comes before the UTF-8 repair because a character may span several escapes: "%C3%A9"
  // is two bytes but one character, valid only once both are joined.
  std::string decoded = lossy_utf8(percent_decode(path));
  // Tested before the leading "/" goes: the origin followed by "//" still holds "/" here and so
  // returns an empty path, not "index.html".
  if (decoded.empty()) return "index.html";
  if (decoded.front() == '/') decoded.erase(0, 1);
  return decoded;
}

std::string asset_key(std::string_view path) {
  std::string key;
  size_t start = 0;
  // For "ui/" the first pass adds "/ui" and sets start to 3; the second finds an empty part there,
  // and start 4 ends the loop.
  while (start <= path.size()) {
    size_t end = path.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = path.size();
    if (end > start) {
      key += '/';
      key.append(path.substr(start, end - start));
    }
    start = end + 1;
  }
  return key.empty() ? "/" : key;
}

namespace {

bool is_html_space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// Only the text is folded to upper case, so the prefix must be given in upper case; a lower-case
// letter in it would never match.
bool starts_with_ignoring_case(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (c != prefix[i]) return false;
  }
  return true;
}

// Markup recognised by its first tag, after leading white space, as browsers
// sniff it: the tag must end with a space or ">".
std::optional<std::string_view> sniff_text(std::string_view bytes) {
  if (bytes.starts_with("#!")) return "text/x-shellscript";
  size_t first = 0;
  while (first < bytes.size() && is_html_space(bytes[first])) ++first;
  const std::string_view rest = bytes.substr(first);
  static constexpr std::array<std::string_view, 17> k_html_tags = {"<!DOCTYPE HTML",
                                                                   "<HTML",
                                                                   "<HEAD",
                                                                   "<SCRIPT",
                                                                   "<IFRAME",
                                                                   "<H1",
                                                                   "<DIV",
                                                                   "<FONT",
                                                                   "<TABLE",
                                                                   "<A",
                                                                   "<STYLE",
                                                                   "<TITLE",
                                                                   "<B",
                                                                   "<BODY",
                                                                   "<BR",
                                                                   "<P",
                                                                   "<!--"};
  for (std::string_view tag : k_html_tags) {
    // The size must exceed the tag's so that a byte after it exists. "<body>" fails on "<B"
    // because "o" follows, and matches later at "<BODY".
    if (starts_with_ignoring_case(rest, tag) && rest.size() > tag.size() &&
        (rest[tag.size()] == ' ' || rest[tag.size()] == '>')) {
      return "text/html";
    }
  }
  if (rest.starts_with("<?xml")) return "text/xml";
  return std::nullopt;
}

// A kind is recognised when magic stands at offset. Magic holding a zero byte is given with its
// length, since a view made from a plain literal would end at that zero.
struct Signature {
  size_t offset;
  std::string_view magic;
  std::string_view type;
};

// Magic numbers of the binary kinds a page may carry: images, fonts, media,
// archives and documents.
constexpr std::array k_signatures = {
    Signature{0, "\x89PNG\r\n\x1A\n", "image/png"},
    Signature{0, "\xFF\xD8\xFF", "image/jpeg"},
    Signature{0, "GIF87a", "image/gif"},
    Signature{0, "GIF89a", "image/gif"},
    Signature{8, "WEBP", "image/webp"},
    Signature{4, "ftypavif", "image/avif"},
    Signature{0, std::string_view("\x00\x00\x01\x00", 4), "image/vnd.microsoft.icon"},
    Signature{0, std::string_view("II*\x00", 4), "image/tiff"},
    Signature{0, std::string_view("MM\x00*", 4), "image/tiff"},
    Signature{0, "BM", "image/bmp"},
    Signature{0, "wOFF", "font/woff"},
    Signature{0, "wOF2", "font/woff2"},
    Signature{0, std::string_view("\x00\x01\x00\x00\x00", 5), "font/ttf"},
    Signature{0, "OTTO", "font/otf"},
    Signature{8, "WAVE", "audio/x-wav"},
    Signature{0, "OggS", "audio/ogg"},
    Signature{0, "fLaC", "audio/x-flac"},
    Signature{0, "ID3", "audio/mpeg"},
    Signature{0, "\x1A\x45\xDF\xA3", "video/webm"},
    Signature{4, "ftyp", "video/mp4"},
    Signature{0, "%PDF-", "application/pdf"},
    Signature{0,
              std::string_view("\x00"
                               "asm",
                               4),
              "application/wasm"},
    Signature{0, "PK\x03\x04", "application/zip"},
    Signature{0, "\x1F\x8B", "application/gzip"},
};

// The first match in table order wins, so a longer magic must precede a shorter one at the same
// offset: "ftypavif" before "ftyp", or AVIF images would be served as video/mp4.
std::optional<std::string_view> sniff(std::string_view bytes) {
  for (const Signature& signature : k_signatures) {
    if (bytes.size() >= signature.offset + signature.magic.size() &&
        bytes.substr(signature.offset, signature.magic.size()) == signature.magic) {
      // A RIFF container says what it holds at offset 8.
      if (signature.offset == 8 && !bytes.starts_with("RIFF")) continue;
      return signature.type;
    }
  }
  return sniff_text(bytes);
}

struct ExtensionType {
  std::string_view extension;
  std::string_view type;
};

// Compared with exact case. Kinds known by signature alone, such as "png", have no entry, so a
// file without its magic ends as text/html.
constexpr std::array k_extension_types = {
    ExtensionType{"css", "text/css"},
    ExtensionType{"less", "text/css"},
    ExtensionType{"sass", "text/css"},
    ExtensionType{"styl", "text/css"},
    ExtensionType{"js", "text/javascript"},
    ExtensionType{"mjs", "text/javascript"},
    ExtensionType{"html", "text/html"},
    ExtensionType{"svg", "image/svg+xml"},
    ExtensionType{"json", "application/json"},
    ExtensionType{"jsonld", "application/ld+json"},
    ExtensionType{"csv", "text/csv"},
    ExtensionType{"txt", "text/plain"},
    ExtensionType{"ico", "image/vnd.microsoft.icon"},
    ExtensionType{"mp4", "video/mp4"},
    ExtensionType{"rtf", "application/rtf"},
    ExtensionType{"bin", "application/octet-stream"},
};

}  // namespace

std::string content_type_for(std::string_view path, std::string_view bytes) {
  // An SVG file may open with "<?xml", which sniffing would report as text/xml.
  if (!path.ends_with(".svg")) {
    if (auto sniffed = sniff(bytes); sniffed && *sniffed != "text/plain") {
      return std::string(*sniffed);
    }
  }
  const size_t dot = path.rfind('.');
  const std::string_view extension = dot == std::string_view::npos ? "" : path.substr(dot + 1);
  for (const ExtensionType& entry : k_extension_types) {
    if (entry.extension == extension) return std::string(entry.type);
  }
  return "text/html";
}

AssetResponse answer_asset_request(const AssetTable& table, std::string_view address,
                                   std::string_view origin) {
  const std::string path = request_path(address, origin);
  const std::string key = asset_key(path);
  const Asset* asset = nullptr;
  // The order decides between files: "docs" takes "/docs.html" even if "/docs/index.html" exists.
  // The last candidate gives unknown paths the page itself, with status 200.
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    asset = table.find(candidate);
    if (asset != nullptr) break;
  }
  if (asset == nullptr) return {500, "text/plain", "asset not found: " + path};

  auto bytes = brotli_decompress(asset->brotli);
  if (!bytes) {
    return {500, "text/plain",
            "asset not readable: " + path + ": " + error_to_string(bytes.error())};
  }
  // Uses the requested path, not the key found, so a fallback to the index page for "missing.svg"
  // is typed image/svg+xml. It must read the bytes before they are moved into the answer.
  std::string type = content_type_for(path, *bytes);
  return {200, std::move(type), std::move(*bytes)};
}

}  // namespace kelvra::shell
