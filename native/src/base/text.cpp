#include "base/text.h"

#include <fmt/format.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

namespace kelvra {

namespace {

constexpr std::string_view k_replacement = "\xEF\xBF\xBD";

bool is_white_space(UChar32 c) { return c >= 0 && u_isUWhiteSpace(c); }

// Whether a quoted text shows the character as it is. Those that do not
// print, or that would join the character before them, are written as
// escapes so the reader sees exactly what the text holds.
bool prints(UChar32 c) {
  if (c == ' ') return true;
  switch (u_charType(c)) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
    case U_SPACE_SEPARATOR:
    case U_UNASSIGNED:
    case U_PRIVATE_USE_CHAR:
    case U_SURROGATE:
      return false;
    default:
      return !u_hasBinaryProperty(c, UCHAR_GRAPHEME_EXTEND);
  }
}

struct CaseMapCloser {
  void operator()(UCaseMap* map) const { ucasemap_close(map); }
};
using CaseMap = std::unique_ptr<UCaseMap, CaseMapCloser>;

// A case map of the root locale, made for each call: a case map is not safe
// to share between threads, and one kept per thread would need a thread_local
// with a destructor, which mingw-w64 runs on freed storage when the thread
// ends.
CaseMap root_case_map() {
  UErrorCode status = U_ZERO_ERROR;
  return CaseMap(ucasemap_open("", 0, &status));
}

// ICU's UTF-8 macros count in 32 bits, so they only ever see the few bytes
// of one character: a text longer than 2 GiB is walked with 64-bit offsets
// and never cut short.
constexpr std::size_t k_longest_sequence = 4;

// The character at `at` (negative when ill-formed); moves `at` past it.
UChar32 next_char(std::string_view text, std::size_t& at) {
  const auto length = static_cast<int32_t>(std::min(text.size() - at, k_longest_sequence));
  int32_t i = 0;
  UChar32 c;
  U8_NEXT(text.data() + at, i, length, c);
  at += static_cast<std::size_t>(i);
  return c;
}

// The character that ends before `end`, not reaching back before `begin`;
// moves `end` to its start.
UChar32 previous_char(std::string_view text, std::size_t begin, std::size_t& end) {
  const std::size_t start = end - std::min(end - begin, k_longest_sequence);
  auto i = static_cast<int32_t>(end - start);
  UChar32 c;
  U8_PREV(text.data() + start, 0, i, c);
  end = start + static_cast<std::size_t>(i);
  return c;
}

}  // namespace

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_char(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    std::size_t previous = end;
    if (!is_white_space(previous_char(text, begin, previous))) break;
    end = previous;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

namespace {

// ICU lower-cases at most 2 GiB at a time, and one character can grow to
// three bytes, so longer texts go in pieces of this size at most.
constexpr std::size_t k_case_piece = std::size_t{256} << 20;

// Where a long text may be cut for lower-casing without changing the
// result: after an ASCII byte that is neither a letter nor one the
// final-sigma rule looks past (the case-ignorable ' . : ^ `), so no
// character's context reaches across the cut.
std::size_t case_cut(std::string_view text) {
  if (text.size() <= k_case_piece) return text.size();
  for (std::size_t at = k_case_piece; at > 0; --at) {
    const char c = text[at - 1];
    const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    if (static_cast<unsigned char>(c) < 0x80 && !letter &&
        std::string_view("'.:^`").find(c) == std::string_view::npos) {
      return at;
    }
  }
  // No such byte: cut between two characters.
  std::size_t at = k_case_piece;
  while (at > 0 && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) --at;
  return at;
}

// One piece of at most k_case_piece bytes; false when ICU fails.
bool lower_piece(UCaseMap* map, std::string_view piece, std::string& out) {
  std::string lowered(piece.size() + 16, '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written =
        ucasemap_utf8ToLower(map, lowered.data(), static_cast<int32_t>(lowered.size()),
                             piece.data(), static_cast<int32_t>(piece.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      lowered.resize(static_cast<std::size_t>(written));
      continue;
    }
    if (U_FAILURE(status)) return false;
    out.append(lowered, 0, static_cast<std::size_t>(written));
    return true;
  }
  return false;
}

}  // namespace

std::string to_lower(std::string_view text) {
  if (text.empty()) return std::string(text);
  const CaseMap map = root_case_map();
  if (map == nullptr) return std::string(text);
  std::string out;
  for (std::string_view rest = text; !rest.empty();) {
    const std::size_t cut = case_cut(rest);
    if (!lower_piece(map.get(), rest.substr(0, cut), out)) return std::string(text);
    rest.remove_prefix(cut);
  }
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  for (std::size_t at = 0; at < bytes.size();) {
    // Stored files and answers are mostly ASCII: eight such bytes at a time.
    if (bytes.size() - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + at, 8);
      if ((word & 0x8080808080808080u) == 0) {
        at += 8;
        continue;
      }
    }
    if (next_char(bytes, at) < 0) return false;
  }
  return true;
}

void append_utf8(std::string& out, char32_t code) {
  if (code < 0x80) {
    out += static_cast<char>(code);
  } else if (code < 0x800) {
    out += static_cast<char>(0xC0 | (code >> 6));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    out += static_cast<char>(0xE0 | (code >> 12));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (code >> 18));
    out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (code & 0x3F));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::size_t at = 0; at < bytes.size();) {
    const std::size_t start = at;
    if (next_char(bytes, at) < 0) {
      out += k_replacement;
    } else {
      out.append(bytes.substr(start, at - start));
    }
  }
  return out;
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  const char* s = text.data();
  const auto length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(s, i, length, c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\0':
        out += "\\0";
        break;
      default:
        if (c < 0) {
          // Not UTF-8: the bytes of the ill-formed sequence.
          for (int32_t k = start; k < i; ++k) {
            out += fmt::format("\\x{:02x}", static_cast<unsigned char>(s[k]));
          }
        } else if (prints(c)) {
          out.append(s + start, static_cast<std::size_t>(i - start));
        } else {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        }
    }
  }
  out += '"';
  return out;
}

namespace {

// Whether Windows stores the character as it is anywhere in a name, and it
// shows as itself: not one of <>:"/\|?*, no control character and no
// bidirectional control (the marks, embeddings, overrides and isolates),
// which would make the name show as another.
bool is_name_character(UChar32 c) {
  if (c < 0x80 &&
      std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) {
    return false;
  }
  return u_charType(c) != U_CONTROL_CHAR && !u_hasBinaryProperty(c, UCHAR_BIDI_CONTROL);
}

}  // namespace

bool is_windows_device_name(std::string_view name) {
  std::string_view base = name.substr(0, name.find('.'));
  while (!base.empty() && base.back() == ' ') base.remove_suffix(1);
  std::string upper;
  for (const char c : base) upper += c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CON" || upper == "PRN" || upper == "AUX" || upper == "NUL" || upper == "CONIN$" ||
      upper == "CONOUT$") {
    return true;
  }
  if (!upper.starts_with("COM") && !upper.starts_with("LPT")) return false;
  const std::string_view number = std::string_view(upper).substr(3);
  // The superscript digits one, two and three, which Windows reads as 1, 2, 3.
  return (number.size() == 1 && number[0] >= '1' && number[0] <= '9') || number == "\xC2\xB9" ||
         number == "\xC2\xB2" || number == "\xC2\xB3";
}

bool has_copy_temporary_prefix(std::string_view name) {
  if (name.size() < k_copy_temporary_prefix.size()) return false;
  for (std::size_t i = 0; i < k_copy_temporary_prefix.size(); ++i) {
    const char c = name[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != k_copy_temporary_prefix[i]) return false;
  }
  return true;
}

bool is_windows_safe_name(std::string_view name) {
  if (name.empty() || name.back() == '.' || name.back() == ' ' || !is_valid_utf8(name)) {
    return false;
  }
  std::size_t at = 0;
  while (at < name.size()) {
    if (!is_name_character(next_char(name, at))) return false;
  }
  return !is_windows_device_name(name) && !has_copy_temporary_prefix(name);
}

std::string mend_windows_name(std::string_view name) {
  std::string safe;
  bool only_dots_and_spaces = true;
  std::size_t at = 0;
  while (at < name.size()) {
    const std::size_t start = at;
    const UChar32 c = next_char(name, at);
    if (c < 0 || !is_name_character(c)) {
      safe += '_';
    } else {
      safe.append(name.substr(start, at - start));
    }
    if (c != '.' && c != ' ') only_dots_and_spaces = false;
  }
  // Windows drops trailing dots and spaces, so such a name would be the
  // folder it stands in, or the one above, and another name would lose its
  // last character.
  if (only_dots_and_spaces) return std::string(std::max<std::size_t>(safe.size(), 1), '_');
  if (safe.back() == '.' || safe.back() == ' ') safe.back() = '_';
  // A device name opens the device, whatever extension follows it.
  if (is_windows_device_name(safe)) safe.insert(std::min(safe.find('.'), safe.size()), 1, '_');
  if (has_copy_temporary_prefix(safe)) safe.front() = '_';
  return safe;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t at = 0;
  while (at < text.size()) units += next_char(text, at) > 0xFFFF ? 2 : 1;
  return units;
}

namespace {

void append_utf16(std::u16string& out, UChar32 c) {
  if (c > 0xFFFF) {
    out += static_cast<char16_t>(U16_LEAD(c));
    out += static_cast<char16_t>(U16_TRAIL(c));
  } else {
    out += static_cast<char16_t>(c);
  }
}

std::u16string to_utf16(std::string_view text) {
  std::u16string out;
  std::size_t at = 0;
  while (at < text.size()) {
    const UChar32 c = next_char(text, at);
    append_utf16(out, c < 0 ? 0xFFFD : c);
  }
  return out;
}

// Runs one of ICU's UTF-16 transforms, growing the output once when the
// first guess is too small; the input as it was when ICU fails.
template <class Transform>
std::u16string transformed(const std::u16string& in, Transform transform) {
  std::u16string out(in.size() + 16, u'\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    const int32_t written =
        transform(reinterpret_cast<const UChar*>(in.data()), static_cast<int32_t>(in.size()),
                  reinterpret_cast<UChar*>(out.data()), static_cast<int32_t>(out.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
      out.assign(static_cast<std::size_t>(written), u'\0');
      continue;
    }
    if (U_FAILURE(status)) return in;
    out.resize(static_cast<std::size_t>(written));
    return out;
  }
  return in;
}

}  // namespace

namespace {

// Whether NFC replaces the character by one other character: the canonical
// singletons (the Kelvin sign by K, the Ohm sign by omega, the angstrom sign
// by A with ring, the CJK compatibility ideographs), which Windows keeps
// apart from the letters they stand for.
bool is_canonical_singleton(const UNormalizer2* nfc, UChar32 c) {
  UErrorCode status = U_ZERO_ERROR;
  UChar decomposition[8];
  const int32_t length = unorm2_getRawDecomposition(nfc, c, decomposition, 8, &status);
  if (U_FAILURE(status) || length <= 0) return false;
  int32_t one = 0;
  UChar32 first;
  U16_NEXT(decomposition, one, length, first);
  return one == length;
}

// NFC less the canonical singletons: the text between them composed, each
// singleton kept as it stands, so composed and decomposed sequences still
// meet. (ICU's filtered normalizer would say the same; the ICU part built
// for Windows has no sets.)
std::u16string composed(const UNormalizer2* nfc, const std::u16string& text) {
  std::u16string out;
  std::u16string run;
  const auto flush = [&] {
    if (run.empty()) return;
    out += transformed(
        run, [nfc](const UChar* in, int32_t size, UChar* to, int32_t room, UErrorCode* s) {
          return unorm2_normalize(nfc, in, size, to, room, s);
        });
    run.clear();
  };
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t start = i;
    UChar32 c;
    U16_NEXT(text.data(), i, text.size(), c);
    if (is_canonical_singleton(nfc, c)) {
      flush();
      out.append(text, start, i - start);
    } else {
      run.append(text, start, i - start);
    }
  }
  flush();
  return out;
}

const UNormalizer2* composing_normalizer() {
  UErrorCode status = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&status);
  return U_FAILURE(status) ? nullptr : nfc;
}

}  // namespace

std::string windows_name_key(std::string_view path) {
  const UNormalizer2* normalizer = composing_normalizer();
  if (normalizer == nullptr) return std::string(path);
  std::u16string text = composed(normalizer, to_utf16(path));
  // Windows compares names by each character's simple upper case, one
  // character for one: "ß" stays "ß" and the Kelvin sign stays itself.
  std::u16string upper;
  upper.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c;
    U16_NEXT(text.data(), i, text.size(), c);
    append_utf16(upper, u_toupper(c));
  }
  text = composed(normalizer, upper);
  std::string key;
  for (std::size_t i = 0; i < text.size();) {
    UChar32 c;
    U16_NEXT(text.data(), i, text.size(), c);
    char bytes[4];
    int32_t length = 0;
    U8_APPEND_UNSAFE(bytes, length, c);
    key.append(bytes, static_cast<std::size_t>(length));
  }
  return key;
}

}  // namespace kelvra
