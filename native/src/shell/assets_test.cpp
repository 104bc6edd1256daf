/*
 * Checks how page requests are answered: address to path, key look-up, content type and the final
 * response. Most tests use small tables or plain strings built in place and run a list of cases
 * through one loop, naming the failing case by a trace or message. The EmbeddedAssets tests
 * instead read the table built into the program; the byte-for-byte one also walks the page folder
 * on disk, so it needs the source tree at run time.
 */
#include "shell/assets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "shell/bridge.h"
#include "shell/brotli.h"
#include "testing/test_assets.h"

namespace kelvra::shell {
namespace {

namespace fs = std::filesystem;
using testing::TestAssets;

// The length of 16 keeps the three zero bytes; without it the string would end after the first 8
// bytes.
const std::string k_png = std::string("\x89PNG\r\n\x1A\n\0\0\0\rIHDR", 16);
const std::string k_index = "<!DOCTYPE html>\n<html><body>index</body></html>\n";

// Keys come out of the map in byte order, the order an AssetTable needs for its search. The map is
// built once, on the first call, so references to it stay valid afterwards.
const std::map<std::string, std::string>& page_files() {
  static const std::map<std::string, std::string> files = {
      {"/assets/kelvra-mark.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"></svg>\n"},
      {"/assets/kelvra-wordmark.png", k_png},
      {"/docs.html", "<!doctype html><p>docs</p>"},
      {"/guide/index.html", "<html><p>guide</p></html>"},
      {"/index.html", k_index},
      {"/main.js", "// main\r\nconst state = {};\n"},
      {"/styles/tokens.css", ":root { --bg: #0e0f11; }\n"},
      {"/ui/components.js", "window.UI = {};\n"},
  };
  return files;
}

struct RequestCase {
  std::string address;
  std::string served_key;  // the file whose bytes come back
  std::string content_type;
};

// Each address runs through the whole chain. "/styles/../main.js" keeps its "..", so its key
// matches nothing and the index page is served; "/main.js#part?x=1" is cut at "#", the first mark
// of either kind.
TEST(AnswerAssetRequest, ServesTheFileThePathNames) {
  const TestAssets files(page_files());
  const std::string o(k_origin);
  const std::vector<RequestCase> cases = {
      {o, "/index.html", "text/html"},
      {o + "/", "/index.html", "text/html"},
      {o + "/index.html?x=1#top", "/index.html", "text/html"},
      {o + "/main.js#part?x=1", "/main.js", "text/javascript"},
      {o + "/styles/tokens.css/", "/styles/tokens.css", "text/css"},
      {o + "/ui%2Fcomponents.js", "/ui/components.js", "text/javascript"},
      {o + "/ui\\components.js", "/ui/components.js", "text/javascript"},
      {o + "//ui//components.js", "/ui/components.js", "text/javascript"},
      {o + "/assets/kelvra-mark.svg", "/assets/kelvra-mark.svg", "image/svg+xml"},
      {o + "/assets/kelvra-wordmark.png", "/assets/kelvra-wordmark.png", "image/png"},
      {o + "/docs", "/docs.html", "text/html"},
      {o + "/guide", "/guide/index.html", "text/html"},
      {o + "/guide/", "/guide/index.html", "text/html"},
      // Missing paths get the page, recognised as HTML by its bytes...
      {o + "/settings", "/index.html", "text/html"},
      {o + "/missing.css", "/index.html", "text/html"},
      {o + "/MAIN.JS", "/index.html", "text/html"},
      {o + "/styles/../main.js", "/index.html", "text/html"},
      // ...except under ".svg", where signatures are not consulted.
      {o + "/missing.svg", "/index.html", "image/svg+xml"},
      // Another origin asks for the empty path.
      {"https://example.com/main.js", "/index.html", "text/html"},
      {"kelvra://localhost.example.com/main.js", "/index.html", "text/html"},
  };
  for (const RequestCase& c : cases) {
    SCOPED_TRACE(c.address);
    const AssetResponse response = answer_asset_request(files.table(), c.address, k_origin);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, c.content_type);
    // The body is the real proof of which file was found, since the fallback to the index page
    // also has status 200.
    EXPECT_EQ(response.body, page_files().at(c.served_key));
  }
}

// With no "/index.html" the last candidate fails too. The message carries the decoded path, so
// "/a%20b.css?q" is reported as "a b.css", and "/" as "index.html", the name an empty path gets
// before the look-up.
TEST(AnswerAssetRequest, WithoutAnIndexAMissingPathIsAServerError) {
  const TestAssets files(std::map<std::string, std::string>{{"/main.js", "1;"}});
  const std::string o(k_origin);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {o + "/settings", "asset not found: settings"},
      {o + "/", "asset not found: index.html"},
      {o + "/a%20b.css?q", "asset not found: a b.css"},
  };
  for (const auto& [address, body] : cases) {
    SCOPED_TRACE(address);
    const AssetResponse response = answer_asset_request(files.table(), address, k_origin);
    EXPECT_EQ(response.status, 500);
    EXPECT_EQ(response.content_type, "text/plain");
    EXPECT_EQ(response.body, body);
  }
}

TEST(AnswerAssetRequest, ACorruptStreamIsAServerErrorNotAnEmptyFile) {
  static constexpr unsigned char k_garbage[] = {0xFF, 0xFF, 0xFF, 0x00};
  const Asset assets[] = {{"/index.html", k_garbage}};
  const AssetResponse response =
      answer_asset_request(AssetTable(assets), std::string(k_origin) + "/", k_origin);
  EXPECT_EQ(response.status, 500);
  // Only the start is compared, because the rest is the decoder's own message.
  EXPECT_TRUE(response.body.starts_with("asset not readable: index.html: ")) << response.body;
}

// These cases fix the order of the steps. For "//" the trailing slash goes first, the "/" left
// over is not empty, and removing it as the leading one gives "". Each byte of the encoded
// surrogate becomes its own U+FFFD, so three come back.
TEST(RequestPath, IsTheDecodedPathOfAnOwnAddress) {
  const std::string o(k_origin);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {o + "/caf%C3%A9.html", "caf\xC3\xA9.html"},
      {o + "/bad%FF.js", "bad\xEF\xBF\xBD.js"},
      {o + "/%C3", "\xEF\xBF\xBD"},
      {o + "/surrogate%ED%A0%80", "surrogate\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {o + "/100%", "100%"},
      {o + "/%zz%4", "%zz%4"},
      {o + "/a%2f", "a/"},
      {o + "/%2F", "/"},  // decoded after the trailing "/" was looked for
      {o + "//", ""},
      {"kelvra://localhost.example.com/main.js", "index.html"},
      {"https://example.com/main.js", "index.html"},
  };
  for (const auto& [address, path] : cases) {
    EXPECT_EQ(request_path(address, k_origin), path) << address;
  }
}

struct TypeCase {
  std::string path;
  std::string bytes;
  std::string type;
};

// Strings that need their zero bytes are built with a length, 16 for the RIFF cases;
// "wOF2\x00\x01" has none and ends after four bytes, which is still the whole signature. The
// literal before "ftypisom" is split so that its "f" is not read as another digit of "\x18".
TEST(ContentType, SignatureFirstThenExtension) {
  const std::vector<TypeCase> cases = {
      {"a.css", "body {}", "text/css"},
      {"a.less", "x", "text/css"},
      {"a.sass", "x", "text/css"},
      {"a.styl", "x", "text/css"},
      {"a.js", "let a;", "text/javascript"},
      {"a.mjs", "export {}", "text/javascript"},
      {"a.html", "plain words", "text/html"},
      {"a.json", "{}", "application/json"},
      {"a.jsonld", "{}", "application/ld+json"},
      {"a.csv", "a,b", "text/csv"},
      {"a.txt", "words", "text/plain"},
      {"a.ico", "x", "image/vnd.microsoft.icon"},
      {"a.mp4", "x", "video/mp4"},
      {"a.rtf", "x", "application/rtf"},
      {"a.bin", "x", "application/octet-stream"},
      {"a.wasm2", "x", "text/html"},
      {"no-extension", "x", "text/html"},
      {"a.CSS", "x", "text/html"},
      // Bytes win over the extension...
      {"a.css", k_png, "image/png"},
      {"a.js", "  \n<!DOCTYPE html>\n<html>", "text/html"},
      {"a.txt", "<p>hello</p>", "text/html"},
      {"a.txt", "<?xml version=\"1.0\"?><a/>", "text/xml"},
      {"a.js", "#!/bin/sh\necho", "text/x-shellscript"},
      {"a.css", "wOF2\x00\x01", "font/woff2"},
      {"a.bin", "%PDF-1.7", "application/pdf"},
      {"a.bin", std::string("RIFF\0\0\0\0WEBPVP8 ", 16), "image/webp"},
      {"a.bin", std::string("RIFF\0\0\0\0WAVEfmt ", 16), "audio/x-wav"},
      {"a.bin",
       std::string("\0\0\0\x18"
                   "ftypisom",
                   12),
       "video/mp4"},
      {"a.bin", "PK\x03\x04rest", "application/zip"},
      // ...but a tag must end in a space or ">" to count as markup.
      {"a.js", "<abbr", "text/javascript"},
      {"a.js", "<a", "text/javascript"},
      // "WEBP" at offset 8 without a RIFF container is no image.
      {"a.js", "12345678WEBP", "text/javascript"},
      // Under ".svg" the bytes are not looked at.
      {"a.svg", "<?xml version=\"1.0\"?><svg/>", "image/svg+xml"},
      {"a.svg", k_png, "image/svg+xml"},
  };
  for (const TypeCase& c : cases) {
    EXPECT_EQ(content_type_for(c.path, c.bytes), c.type) << c.path << " " << c.bytes;
  }
}

// "/main.j" sorts just before "/main.js", so the search lands on that entry and the equality test
// after it has to reject it. "/ui/" shows that lookup_asset has no fallbacks.
TEST(AssetTable, FindsExactKeysOnly) {
  const TestAssets files(page_files());
  const AssetTable table = files.table();
  EXPECT_NE(table.find("/main.js"), nullptr);
  EXPECT_EQ(table.find("main.js"), nullptr);
  EXPECT_EQ(table.find("/main.j"), nullptr);
  EXPECT_EQ(table.find("/Main.js"), nullptr);
  EXPECT_EQ(lookup_asset(table, "/ui/components.js"), page_files().at("/ui/components.js"));
  EXPECT_EQ(lookup_asset(table, "/ui/"), std::nullopt);
}

// The window bits of a Brotli stream header (RFC 7932, section 9.1).
int stream_window_bits(const std::vector<unsigned char>& stream) {
  // The first two bytes are joined with the first as the low one. The stream must not be empty,
  // since its first byte is read unchecked.
  uint32_t bits = stream[0] | (stream.size() > 1 ? stream[1] << 8 : 0);
  if ((bits & 1) == 0) return 16;
  const uint32_t n = (bits >> 1) & 7;
  // A first byte of 0x0B has its lowest bit set and 5 in the next three, giving 17 + 5 = 22.
  if (n != 0) return 17 + static_cast<int>(n);
  const uint32_t m = (bits >> 4) & 7;
  // Reached when those three bits are zero: 0x21 has 2 in the three bits above them, giving 8 + 2
  // = 10.
  return m == 0 ? 17 : 8 + static_cast<int>(m);
}

fs::path page_folder() {
  return platform::path_from_text(
             platform::env("KELVRA_SOURCE_DIR").value_or(KELVRA_TEST_SOURCE_DIR)) /
         "src";
}

std::string read_file(const fs::path& path) {
  // Binary mode keeps "\r\n" as it is on Windows, where text mode would change the bytes compared.
  // A file that cannot be opened reads as empty.
  std::ifstream file(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

TEST(EmbeddedAssets, HoldEveryPageFileByteForByte) {
  const AssetTable table = embedded_assets();
  std::vector<std::string> keys;
  for (const auto& entry : fs::recursive_directory_iterator(page_folder())) {
    if (!entry.is_regular_file()) continue;
    const std::string relative =
        platform::generic_path_text(fs::relative(entry.path(), page_folder()));
    keys.push_back("/" + relative);
    SCOPED_TRACE(relative);

    const Asset* asset = table.find("/" + relative);
    ASSERT_NE(asset, nullptr);
    const std::vector<unsigned char> stream(asset->brotli.begin(), asset->brotli.end());
    EXPECT_EQ(stream_window_bits(stream), k_asset_window_bits);

    const AssetResponse response =
        answer_asset_request(table, std::string(k_origin) + "/" + relative, k_origin);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.body, read_file(entry.path()));
  }
  // Directory iteration has no fixed order, so the disk keys are sorted; the table's are not,
  // which makes the comparison also check the order AssetTable::find depends on.
  std::sort(keys.begin(), keys.end());
  std::vector<std::string> embedded;
  for (const Asset& asset : table.entries()) embedded.emplace_back(asset.key);
  EXPECT_EQ(embedded, keys);  // sorted, and nothing but the page's files
}

TEST(EmbeddedAssets, ServeThePageFilesWithTheirTypes) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/index.html", "text/html"},
      {"/main.js", "text/javascript"},
      {"/ui/components.js", "text/javascript"},
      {"/styles/tokens.css", "text/css"},
      {"/styles/base.css", "text/css"},
      {"/styles/components.css", "text/css"},
      {"/assets/kelvra-mark.svg", "image/svg+xml"},
      {"/assets/kelvra-wordmark.png", "image/png"},
  };
  const AssetTable table = embedded_assets();
  for (const auto& [key, type] : cases) {
    SCOPED_TRACE(key);
    // Without this check a missing file would fall back to the index page instead of showing up as
    // missing. The skip leaves the test at once, so later cases are not run.
    if (table.find(key) == nullptr) GTEST_SKIP() << "the page folder has no " << key << " yet";
    const AssetResponse response =
        answer_asset_request(table, std::string(k_origin) + key, k_origin);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.content_type, type);
  }
}

}  // namespace
}  // namespace kelvra::shell
