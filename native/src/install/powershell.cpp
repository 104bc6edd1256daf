#include "install/powershell.h"

#include <fmt/format.h>

#include <cstdint>

#include "base/text.h"

namespace kelvra::install {

namespace {

constexpr std::string_view k_declined =
    "Install cancelled — the Windows permission prompt was declined";

// UTF-8 (already well-formed) to UTF-16LE bytes, surrogate pairs above U+FFFF.
std::string utf16le_bytes(std::string_view utf8) {
  std::string out;
  out.reserve(utf8.size() * 2);
  const auto put = [&](std::uint32_t unit) {
    out += static_cast<char>(unit & 0xFF);
    out += static_cast<char>((unit >> 8) & 0xFF);
  };
  std::size_t i = 0;
  while (i < utf8.size()) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    const int extra = lead < 0x80 ? 0 : lead < 0xE0 ? 1 : lead < 0xF0 ? 2 : 3;
    std::uint32_t code = extra == 0   ? lead
                         : extra == 1 ? lead & 0x1F
                         : extra == 2 ? lead & 0x0F
                                      : lead & 0x07;
    for (int k = 1; k <= extra && i + k < utf8.size(); ++k) {
      code = (code << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    }
    i += static_cast<std::size_t>(extra) + 1;
    if (code >= 0x10000) {
      code -= 0x10000;
      put(0xD800 + (code >> 10));
      put(0xDC00 + (code & 0x3FF));
    } else {
      put(code);
    }
  }
  return out;
}

std::string base64(std::string_view bytes) {
  static constexpr char k_alphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16 |
                            static_cast<unsigned char>(bytes[i + 1]) << 8 |
                            static_cast<unsigned char>(bytes[i + 2]);
    out += k_alphabet[(n >> 18) & 63];
    out += k_alphabet[(n >> 12) & 63];
    out += k_alphabet[(n >> 6) & 63];
    out += k_alphabet[n & 63];
  }
  if (i < bytes.size()) {
    std::uint32_t n = static_cast<unsigned char>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) n |= static_cast<unsigned char>(bytes[i + 1]) << 8;
    out += k_alphabet[(n >> 18) & 63];
    out += k_alphabet[(n >> 12) & 63];
    out += i + 1 < bytes.size() ? k_alphabet[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool is_single_quote(std::string_view text, std::size_t i, std::size_t& length) {
  if (text[i] == '\'') {
    length = 1;
    return true;
  }
  // U+2018 to U+201B are E2 80 98 to E2 80 9B.
  if (i + 2 < text.size() && text[i] == '\xE2' && text[i + 1] == '\x80' &&
      static_cast<unsigned char>(text[i + 2]) >= 0x98 &&
      static_cast<unsigned char>(text[i + 2]) <= 0x9B) {
    length = 3;
    return true;
  }
  return false;
}

}  // namespace

std::string encode_powershell_command(std::string_view script) {
  return base64(utf16le_bytes(lossy_utf8(script)));
}

Result<platform::ProcessOutput> run_powershell(std::string_view script) {
  auto program = platform::system_program(k_system_powershell);
  if (!program) return fail(program.error());
  return platform::run_captured(
      *program, {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand",
                 encode_powershell_command(script)});
}

std::string ps_quote(std::string_view raw) {
  const std::string text = lossy_utf8(raw);
  std::string quoted = "'";
  quoted.reserve(text.size() + 2);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t length = 0;
    if (is_single_quote(text, i, length)) {
      quoted.append(text, i, length);
      quoted.append(text, i, length);
      i += length;
    } else {
      quoted += text[i++];
    }
  }
  quoted += '\'';
  return quoted;
}

std::string elevated_script_text(std::string_view program, std::string_view args) {
  const std::string argument_part =
      is_blank(args) ? std::string() : fmt::format(" -ArgumentList {}", ps_quote(args));
  return fmt::format(
      "$p = Start-Process -FilePath {}{} -Verb RunAs -Wait -PassThru; exit $p.ExitCode",
      ps_quote(program), argument_part);
}

Result<int> run_elevated(std::string_view program, std::string_view args) {
  auto run = run_powershell(elevated_script_text(program, args));
  if (!run) return fail(run.error());
  const std::string err = to_lower(run->err);
  if (err.find("canceled by the user") != std::string::npos ||
      err.find("cancelled by the user") != std::string::npos) {
    return fail(std::string(k_declined));
  }
  return run->exit_code;
}

}  // namespace kelvra::install
