// powershell.exe for tests: a stand-in for Windows PowerShell that understands
// exactly the scripts the launcher runs, and refuses everything else loudly
// (exit code 87 and a message on standard error), so that any change in those
// scripts shows up as a failing test.
//
// It understands:
//   -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand <base64>
//       holding either the one-line Start-Process script that starts a program
//       with administrator rights, or the uninstall-registry query;
//   -NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File <script>
//       running the elevated install script line by line.
// See native/tools/README.md for the variables that steer it.
#include <unicode/uchar.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "json/reader.h"
#include "json/value.h"
#include "platform/platform.h"
#include "powershell_standin/run.h"

namespace fs = std::filesystem;

namespace {

using kelvra::standin::find_on_path;
using kelvra::standin::run_and_wait;

constexpr int k_refused = 87;  // ERROR_INVALID_PARAMETER
constexpr std::string_view k_internal_flag = "--kelvra-elevated";

[[noreturn]] void refuse(std::string_view what) {
  std::cerr << "powershell.exe stand-in: refusing " << what << "\n";
  std::exit(k_refused);
}

std::optional<std::string> env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// ---- Decoding -EncodedCommand --------------------------------------------

std::optional<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  const auto value_of = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = text[i + k];
      if (c == '=' && i + 4 == text.size() && k >= 2) {
        v[k] = 0;
        ++pad;
      } else if (pad > 0 || (v[k] = value_of(c)) < 0) {
        return std::nullopt;
      }
    }
    const unsigned n = unsigned(v[0]) << 18 | unsigned(v[1]) << 12 | unsigned(v[2]) << 6 | v[3];
    out += char(n >> 16);
    if (pad < 2) out += char((n >> 8) & 0xFF);
    if (pad < 1) out += char(n & 0xFF);
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// UTF-16LE to UTF-8; an unpaired surrogate or an odd byte count is refused.
std::optional<std::string> utf16le_to_utf8(std::string_view bytes) {
  if (bytes.size() % 2 != 0) return std::nullopt;
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 2) {
    char32_t unit = static_cast<unsigned char>(bytes[i]) | static_cast<unsigned char>(bytes[i + 1])
                                                               << 8;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return std::nullopt;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      if (i + 3 >= bytes.size()) return std::nullopt;
      const char32_t low =
          static_cast<unsigned char>(bytes[i + 2]) | static_cast<unsigned char>(bytes[i + 3]) << 8;
      if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
      i += 2;
    }
    append_utf8(out, unit);
  }
  return out;
}

std::u32string to_utf32(std::string_view utf8) {
  std::u32string out;
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    char32_t c = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k) {
      c = (c << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    out += c;
    i += static_cast<std::size_t>(extra) + 1;
  }
  return out;
}

// ---- PowerShell single-quoted literals -----------------------------------

// The length of a single-quote character (', U+2018 to U+201B) at `i`, or 0.
std::size_t quote_at(std::string_view text, std::size_t i) {
  if (i < text.size() && text[i] == '\'') return 1;
  if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' &&
      static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
      static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
    return 3;
  }
  return 0;
}

// Reads a literal at the front of `text` and steps over it. A pair of quote
// characters inside stands for one.
std::optional<std::string> take_literal(std::string_view& text) {
  std::size_t n = quote_at(text, 0);
  if (n == 0) return std::nullopt;
  std::string value;
  std::size_t i = n;
  while (i < text.size()) {
    if (std::size_t q = quote_at(text, i); q > 0) {
      if (std::size_t q2 = quote_at(text, i + q); q2 > 0) {
        value.append(text.substr(i, q));
        i += q + q2;
        continue;
      }
      text.remove_prefix(i + q);
      return value;
    }
    value += text[i++];
  }
  return std::nullopt;
}

bool take(std::string_view& text, std::string_view expected) {
  if (text.substr(0, expected.size()) != expected) return false;
  text.remove_prefix(expected.size());
  return true;
}

// ---- Running programs -----------------------------------------------------

// A Windows command line split into arguments, by the rules programs use
// (CommandLineToArgvW): white space separates, double quotes group, and
// backslashes escape a double quote.
std::vector<std::string> split_command_line(std::string_view line) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    if (i >= line.size()) break;
    std::string arg;
    bool quoted = false;
    while (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) {
      std::size_t backslashes = 0;
      while (i < line.size() && line[i] == '\\') {
        ++backslashes;
        ++i;
      }
      if (i < line.size() && line[i] == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else {
          quoted = !quoted;
        }
        ++i;
      } else {
        arg.append(backslashes, '\\');
        if (i < line.size() && (quoted || (line[i] != ' ' && line[i] != '\t'))) arg += line[i++];
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

// Runs the program of a Start-Process line, already with the rights it asked
// for. Our own stand-ins run as programs; any other program is a test
// installer (POSIX: a shell script that /bin/sh runs; Windows: a program or
// batch text for cmd.exe).
int run_target(const fs::path& program, std::string_view arg_text) {
  std::vector<std::string> argv;
  const std::string name = kelvra::platform::path_text(program.filename());
  if (name == "powershell.exe") {
    std::string_view rest = arg_text;
    if (!take(rest, "-NoProfile -ExecutionPolicy Bypass -WindowStyle Hidden -File \"") ||
        rest.size() < 2 || rest.back() != '"' ||
        rest.substr(0, rest.size() - 1).find('"') != std::string_view::npos) {
      refuse("an elevated PowerShell with arguments: " + std::string(arg_text));
    }
    argv.push_back(kelvra::platform::path_text(program));
  } else if (name == "msiexec.exe") {
    argv.push_back(kelvra::platform::path_text(program));
  } else {
    return kelvra::standin::run_test_installer(program, split_command_line(arg_text));
  }
  for (std::string& arg : split_command_line(arg_text)) argv.push_back(std::move(arg));
  return run_and_wait(argv);
}

// "$p = Start-Process -FilePath {}{} -Verb RunAs -Wait -PassThru; exit $p.ExitCode"
int start_process(const std::string& script, std::string_view rest) {
  auto program = take_literal(rest);
  if (!program) refuse("a Start-Process line without a quoted program: " + script);
  std::string arg_text;
  if (take(rest, " -ArgumentList ")) {
    auto args = take_literal(rest);
    if (!args) refuse("a Start-Process line with unquoted arguments: " + script);
    arg_text = *args;
  }
  if (rest != " -Verb RunAs -Wait -PassThru; exit $p.ExitCode") {
    refuse("a Start-Process line of another form: " + script);
  }

  if (auto log = env("KELVRA_TEST_ELEVATION_LOG")) {
    std::ofstream(*log, std::ios::app) << script << "\n";
  }
  if (auto declined = env("KELVRA_TEST_DECLINE_ELEVATION")) {
    std::cerr << (declined->empty() || *declined == "1"
                      ? "Start-Process : This command cannot be run due to the error: The "
                        "operation was canceled by the user."
                      : *declined)
              << "\n";
    return 1;
  }

  auto path = find_on_path(*program);
  if (!path) {
    std::cerr << "Start-Process : This command cannot be run due to the error: The system "
                 "cannot find the file specified.\n";
    return 1;
  }
  const fs::path absolute = fs::absolute(*path);
  if (kelvra::standin::runs_as_administrator() || env("KELVRA_TEST_ELEVATE_IN_PLACE"))
    return run_target(absolute, arg_text);
  // The permission prompt, accepted: sudo runs this stand-in as root, which
  // then runs the program. The test harness allows exactly that in sudoers.
  return run_and_wait({"/usr/bin/sudo", "-n", "--preserve-env=KELVRA_TEST_SKIP_COPY", "--",
                       kelvra::platform::path_text(kelvra::standin::self_path()),
                       std::string(k_internal_flag), kelvra::platform::path_text(absolute),
                       arg_text});
}

// ---- The uninstall-registry query ----------------------------------------

constexpr std::string_view k_query_head =
    "$k='HKLM:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*',"
    "'HKLM:\\Software\\WOW6432Node\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*',"
    "'HKCU:\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\*'; "
    "(Get-ItemProperty $k -ErrorAction SilentlyContinue | Where-Object { $_.DisplayName -like ";
constexpr std::string_view k_query_tail = " } | Select-Object -First 1).DisplayVersion";

char32_t fold(char32_t c) {
  return static_cast<char32_t>(u_foldCase(UChar32(c), U_FOLD_CASE_DEFAULT));
}

// PowerShell's -like: the whole text against the pattern, case-insensitive;
// * any run, ? one character, [abc] and [a-z] sets, ` escapes the next one.
bool like(std::u32string_view text, std::u32string_view pattern) {
  if (pattern.empty()) return text.empty();
  const char32_t p = pattern[0];
  if (p == U'*') {
    for (std::size_t i = 0; i <= text.size(); ++i) {
      if (like(text.substr(i), pattern.substr(1))) return true;
    }
    return false;
  }
  if (text.empty()) return false;
  if (p == U'?') return like(text.substr(1), pattern.substr(1));
  if (p == U'[') {
    const std::size_t close = pattern.find(U']', 1);
    if (close != std::u32string_view::npos) {
      const std::u32string_view set = pattern.substr(1, close - 1);
      bool hit = false;
      for (std::size_t i = 0; i < set.size(); ++i) {
        if (i + 2 < set.size() && set[i + 1] == U'-') {
          hit = hit || (fold(text[0]) >= fold(set[i]) && fold(text[0]) <= fold(set[i + 2]));
          i += 2;
        } else {
          hit = hit || fold(text[0]) == fold(set[i]);
        }
      }
      return hit && like(text.substr(1), pattern.substr(close + 1));
    }
  }
  if (p == U'`' && pattern.size() > 1) {
    return fold(text[0]) == fold(pattern[1]) && like(text.substr(1), pattern.substr(2));
  }
  return fold(text[0]) == fold(p) && like(text.substr(1), pattern.substr(1));
}

// The registry as the test describes it: {"HKLM": [...], "WOW6432Node": [...],
// "HKCU": [...]}, each entry an object with "DisplayName" and "DisplayVersion".
int registry_query(const std::string& script, std::string_view rest) {
  auto pattern = take_literal(rest);
  if (!pattern || rest != k_query_tail) refuse("a registry query of another form: " + script);

  auto file = env("KELVRA_TEST_REGISTRY");
  if (!file) return 0;  // an empty registry
  std::ifstream in(*file, std::ios::binary);
  if (!in) return 0;
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto registry = kelvra::json::parse(text);
  if (!registry || !registry->is_object()) refuse("a registry file that is no JSON object");

  const std::u32string wanted = to_utf32(*pattern);
  for (const char* hive : {"HKLM", "WOW6432Node", "HKCU"}) {
    const kelvra::json::Value* entries = registry->find(hive);
    if (entries == nullptr || entries->if_array() == nullptr) continue;
    for (const kelvra::json::Value& entry : *entries->if_array()) {
      const kelvra::json::Value* name = entry.find("DisplayName");
      // A missing name reads as an empty text, as $null does under -like.
      const std::string display = name && name->if_string() ? *name->if_string() : "";
      if (!like(to_utf32(display), wanted)) continue;
      const kelvra::json::Value* version = entry.find("DisplayVersion");
      if (version && version->if_string()) std::cout << *version->if_string() << "\r\n";
      return 0;
    }
  }
  return 0;
}

int encoded_command(std::string_view encoded) {
  auto bytes = base64_decode(encoded);
  if (!bytes) refuse("an -EncodedCommand that is not Base64");
  auto script = utf16le_to_utf8(*bytes);
  if (!script) refuse("an -EncodedCommand that is not UTF-16LE");
  std::string_view rest = *script;
  if (take(rest, "$p = Start-Process -FilePath ")) return start_process(*script, rest);
  if (take(rest, k_query_head)) return registry_query(*script, rest);
  refuse("the script: " + *script);
}

// ---- The elevated install script -----------------------------------------

// The launcher's one-line function that refuses a write through a link, and
// the form of its calls.
constexpr std::string_view k_link_check_function =
    "function Assert-NoLink([string]$Place, [string]$Path) { $p = $Path; "
    "while ($p.Length -gt $Place.Length) { if ((Test-Path -LiteralPath $p) -and "
    "((Get-Item -LiteralPath $p -Force).Attributes -band [IO.FileAttributes]::ReparsePoint)) "
    "{ throw \"Refusing to write through the link $p\" }; $p = "
    "[IO.Path]::GetDirectoryName($p) }; if ((Test-Path -LiteralPath $Path -PathType Container) "
    "-and (Get-ChildItem -LiteralPath $Path -Recurse -Force -Attributes ReparsePoint | "
    "Select-Object -First 1)) { throw \"Refusing to write through a link inside $Path\" } }";

struct Step {
  enum class Kind { make_folder, copy, remove, check_links } kind;
  std::string first;
  std::string second;
  bool recurse = false;
};

Step parse_line(const std::string& line, bool check_defined) {
  std::string_view rest = line;
  if (check_defined && take(rest, "Assert-NoLink -Place ")) {
    auto place = take_literal(rest);
    if (place && take(rest, " -Path ")) {
      auto path = take_literal(rest);
      if (path && rest.empty()) return {Step::Kind::check_links, *place, *path, false};
    }
  } else if (take(rest, "New-Item -ItemType Directory -Force -Path ")) {
    auto path = take_literal(rest);
    if (path && rest == " | Out-Null") return {Step::Kind::make_folder, *path, {}, false};
  } else if (take(rest, "Copy-Item -LiteralPath ")) {
    auto src = take_literal(rest);
    if (src && take(rest, " -Destination ")) {
      auto dst = take_literal(rest);
      if (dst && (rest == " -Force" || rest == " -Force -Recurse")) {
        return {Step::Kind::copy, *src, *dst, rest == " -Force -Recurse"};
      }
    }
  } else if (take(rest, "if (Test-Path -LiteralPath ")) {
    auto tested = take_literal(rest);
    if (tested && take(rest, ") { Remove-Item -LiteralPath ")) {
      auto removed = take_literal(rest);
      if (removed && *removed == *tested && rest == " -Recurse -Force }") {
        return {Step::Kind::remove, *removed, {}, false};
      }
    }
  }
  refuse("the script line: " + line);
}

std::vector<Step> parse_script(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) refuse("a script file that cannot be read: " + kelvra::platform::path_text(path));
  const std::string text(std::istreambuf_iterator<char>(in), {});
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) refuse("a script with a byte-order mark");
  if (text.size() < 2 || text.substr(text.size() - 2) != "\r\n") {
    refuse("a script whose last line has no CR LF");
  }
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find("\r\n", start);
    lines.push_back(text.substr(start, end - start));
    if (lines.back().find_first_of("\r\n") != std::string::npos) {
      refuse("a script line with a bare CR or LF");
    }
    start = end + 2;
  }
  if (lines.empty() || lines[0] != "$ErrorActionPreference = 'Stop'") {
    refuse("a script without its $ErrorActionPreference = 'Stop' header");
  }
  // The link check's function, when the script uses it, comes right after
  // the header.
  std::size_t first = 1;
  const bool check_defined = lines.size() > 1 && lines[1] == k_link_check_function;
  if (check_defined) first = 2;
  std::vector<Step> steps;
  for (std::size_t i = first; i < lines.size(); ++i) {
    steps.push_back(parse_line(lines[i], check_defined));
  }
  return steps;
}

[[noreturn]] void stop(std::string_view command, const std::string& path,
                       const std::error_code& error) {
  std::cerr << command << " : " << error.message() << ": '" << path << "'\n";
  std::exit(1);
}

void copy_tree(const fs::path& src, const fs::path& dst) {
  std::error_code error;
  fs::create_directories(dst, error);
  if (error) stop("Copy-Item", kelvra::platform::path_text(dst), error);
  for (fs::recursive_directory_iterator it(src, error), end; !error && it != end;
       it.increment(error)) {
    const fs::path target = dst / it->path().lexically_relative(src);
    if (it->is_directory() && !it->is_symlink()) {
      fs::create_directories(target, error);
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, error);
    }
    if (error) stop("Copy-Item", kelvra::platform::path_text(target), error);
  }
  if (error) stop("Copy-Item", kelvra::platform::path_text(src), error);
}

[[noreturn]] void refuse_link(const std::string& message) {
  std::cerr << "Exception: " << message << "\n";
  std::exit(1);
}

bool is_link(const fs::path& path) {
  std::error_code error;
  return fs::symlink_status(path, error).type() == fs::file_type::symlink;
}

// Assert-NoLink: no link on the way from below the place folder down to the
// target, the target included, and none inside the target.
void check_links(const std::string& place, const std::string& target) {
  for (fs::path p = target; p.native().size() > place.size(); p = p.parent_path()) {
    if (is_link(p))
      refuse_link("Refusing to write through the link " + kelvra::platform::path_text(p));
  }
  std::error_code error;
  if (!fs::is_directory(target, error)) return;
  for (fs::recursive_directory_iterator it(target, error), end; !error && it != end;
       it.increment(error)) {
    if (is_link(it->path())) refuse_link("Refusing to write through a link inside " + target);
  }
}

void run_step(const Step& step) {
  std::error_code error;
  switch (step.kind) {
    case Step::Kind::check_links:
      check_links(step.first, step.second);
      return;
    case Step::Kind::make_folder:
      fs::create_directories(step.first, error);
      if (error || !fs::is_directory(step.first)) {
        stop("New-Item", step.first, error ? error : std::make_error_code(std::errc::file_exists));
      }
      return;
    case Step::Kind::copy:
      if (auto skipped = env("KELVRA_TEST_SKIP_COPY"); skipped && *skipped == step.second) return;
      if (!fs::exists(step.first, error)) {
        stop("Copy-Item", step.first, std::make_error_code(std::errc::no_such_file_or_directory));
      }
      if (fs::is_directory(step.first)) {
        // Without -Recurse PowerShell copies only the folder itself.
        if (step.recurse) {
          copy_tree(step.first, step.second);
        } else {
          fs::create_directories(step.second, error);
        }
      } else {
        fs::copy_file(step.first, step.second, fs::copy_options::overwrite_existing, error);
      }
      if (error) stop("Copy-Item", step.second, error);
      return;
    case Step::Kind::remove:
      if (fs::symlink_status(step.first, error).type() == fs::file_type::not_found || error) {
        return;  // Test-Path is false
      }
      fs::remove_all(step.first, error);
      if (error) stop("Remove-Item", step.first, error);
      return;
  }
}

int run_script_file(const fs::path& path) {
  // The whole script is read and checked before its first step runs.
  for (const Step& step : parse_script(path)) run_step(step);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  kelvra::standin::prepare_output();
  const std::vector<std::string> args = kelvra::platform::program_arguments(argc, argv);
  if (args.size() == 3 && args[0] == k_internal_flag) {
    if (!kelvra::standin::runs_as_administrator()) refuse("an elevated run without root rights");
    return run_target(args[1], args[2]);
  }
  if (args.size() == 6 && args[0] == "-NoProfile" && args[1] == "-NonInteractive" &&
      args[2] == "-ExecutionPolicy" && args[3] == "Bypass" && args[4] == "-EncodedCommand") {
    return encoded_command(args[5]);
  }
  if (args.size() == 7 && args[0] == "-NoProfile" && args[1] == "-ExecutionPolicy" &&
      args[2] == "Bypass" && args[3] == "-WindowStyle" && args[4] == "Hidden" &&
      args[5] == "-File") {
    return run_script_file(args[6]);
  }
  std::string all;
  for (const std::string& arg : args) all += " " + arg;
  refuse("the command line:" + all);
}
