#include "base/text.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/mman.h>
#endif

#include <cstdint>
#include <string>

namespace kelvra {
namespace {

struct Pair {
  std::string in;
  std::string out;
};

TEST(Text, TrimsUnicodeWhiteSpaceOnly) {
  const Pair cases[] = {
      {"  a b \t\r\n", "a b"},
      {"\xc2\xa0\xe3\x80\x80x\xe2\x80\xa8", "x"},  // no-break, ideographic, line separator
      {"\xe2\x80\x8bx\xe2\x80\x8b",
       "\xe2\x80\x8bx\xe2\x80\x8b"},   // zero-width space is no white space
      {"\x0b\x0c\x1c x", "\x1c x"},    // U+001C is not White_Space
      {"\xc2\x85y\xe1\x9a\x80", "y"},  // next line, ogham space mark
      {" ", ""},
      {"", ""},
  };
  for (const Pair& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
  EXPECT_TRUE(is_blank(" \xe3\x80\x80\t"));
  EXPECT_FALSE(is_blank(" . "));
}

// A text longer than 32 bits can count, in untouched memory: only the pages
// a test writes to cost anything.
class HugeText {
 public:
  explicit HugeText(std::size_t size) : size_(size) {
#ifdef _WIN32
    // Windows too hands out committed pages only as they are touched.
    data_ =
        static_cast<char*>(::VirtualAlloc(nullptr, size, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
#else
    void* mapped = ::mmap(nullptr, size, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    data_ = mapped == MAP_FAILED ? nullptr : static_cast<char*>(mapped);
#endif
  }
  HugeText(const HugeText&) = delete;
  HugeText& operator=(const HugeText&) = delete;
  ~HugeText() {
#ifdef _WIN32
    if (data_ != nullptr) ::VirtualFree(data_, 0, MEM_RELEASE);
#else
    if (data_ != nullptr) ::munmap(data_, size_);
#endif
  }
  [[nodiscard]] char* data() const { return data_; }
  [[nodiscard]] std::string_view view() const { return {data_, size_}; }

 private:
  char* data_ = nullptr;
  std::size_t size_;
};

TEST(Text, TrimmingATextOver4GiBKeepsEveryByteBetweenTheEnds) {
  const std::size_t size = (std::size_t{1} << 32) + 4;
  HugeText text(size);
  ASSERT_NE(text.data(), nullptr);
  text.data()[0] = ' ';
  text.data()[1] = 'a';
  text.data()[size - 2] = 'z';
  text.data()[size - 1] = '\n';
  const std::string_view trimmed = trim_white_space(text.view());
  EXPECT_EQ(trimmed.data(), text.data() + 1);
  EXPECT_EQ(trimmed.size(), size - 2);
  EXPECT_FALSE(is_blank(text.view()));
}

TEST(Text, LowerCaseUsesTheFullMapping) {
  const Pair cases[] = {
      {"DaVinci Resolve", "davinci resolve"},
      {"\xc4\xb0stanbul", "i\xcc\x87stanbul"},  // İ becomes i + combining dot
      {"\xce\x9f\xce\x94\xce\x9f\xce\xa3", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82"},  // final sigma
      {"\xce\xa3\xce\x91", "\xcf\x83\xce\xb1"},  // sigma not at the end
      {"\xc3\x89T\xc3\x89", "\xc3\xa9t\xc3\xa9"},
      {"\xe1\xba\x9e", "\xc3\x9f"},  // capital sharp s
  };
  for (const Pair& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
  const std::string long_text(10000, 'A');
  EXPECT_EQ(to_lower(long_text), std::string(10000, 'a'));
}

TEST(Text, InvalidUtf8IsReplacedByMaximalSubparts) {
  const Pair cases[] = {
      {"ok \xc3\xa9", "ok \xc3\xa9"},
      {"a\xffz", "a\xef\xbf\xbdz"},
      {"\xf0\x9f\x98", "\xef\xbf\xbd"},                          // cut-off emoji
      {"\xc0\x80", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xe2\x82x", "\xef\xbf\xbdx"},
      {"\xf4\x90\x80\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // above U+10FFFF
  };
  for (const Pair& c : cases) {
    EXPECT_EQ(lossy_utf8(c.in), c.out) << c.in;
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Text, Utf8AcceptsOnlyWellFormedText) {
  struct Case {
    std::string text;
    bool valid;
  };
  const Case cases[] = {
      {"plain", true},     {"\xC3\xBC", true},      {"\xF0\x9F\x8E\xAC", true},  {"\xC3", false},
      {"\xC0\xAF", false}, {"\xED\xA0\x80", false}, {"\xF4\x90\x80\x80", false}, {"\xFF", false},
      {"a\x80", false},
  };
  // Between runs of ASCII, so each sequence also starts at every place of an
  // eight-byte word and ends across its edge.
  for (const Case& c : cases) {
    for (std::size_t before = 0; before < 10; ++before) {
      const std::string text = std::string(before, 'a') + c.text + std::string(17 - before, 'z');
      EXPECT_EQ(is_valid_utf8(text), c.valid) << c.text << " after " << before;
    }
  }
}

TEST(Text, CodePointsAreAppendedAsUtf8OnEachSideOfEveryLengthStep) {
  struct Case {
    char32_t code;
    std::string utf8;
  };
  const Case cases[] = {
      {0x41, "A"},
      {0x7F, "\x7F"},
      {0x80, "\xC2\x80"},
      {0x7FF, "\xDF\xBF"},
      {0x800, "\xE0\xA0\x80"},
      {0xFFFF, "\xEF\xBF\xBF"},
      {0x10000, "\xF0\x90\x80\x80"},
      {0x1F3AC, "\xF0\x9F\x8E\xAC"},
      {0x10FFFF, "\xF4\x8F\xBF\xBF"},
  };
  for (const Case& c : cases) {
    std::string out = "x";
    append_utf8(out, c.code);
    EXPECT_EQ(out, "x" + c.utf8) << static_cast<std::uint32_t>(c.code);
  }
}

TEST(Text, DebugQuotingEscapesWhatDoesNotPrint) {
  const Pair cases[] = {
      {"plain text", R"("plain text")"},
      {"say \"hi\" \\ bye", R"("say \"hi\" \\ bye")"},
      {"tab\tlf\ncr\r", R"("tab\tlf\ncr\r")"},
      {std::string("nul\0", 4), R"("nul\0")"},
      {"\x1b[0m\x7f", R"("\u{1b}[0m\u{7f}")"},
      // Spaces other than U+0020, format characters and separators.
      {"a\u00a0b", R"("a\u{a0}b")"},
      {"\u200b", R"("\u{200b}")"},
      {"\ufeff{}", R"("\u{feff}{}")"},
      {"\u2028\u2029", R"("\u{2028}\u{2029}")"},
      {"\u3000", R"("\u{3000}")"},
      {"\u00ad", R"("\u{ad}")"},
      // Marks that extend the character before them.
      {"e\u0301", R"("e\u{301}")"},
      {"\u0301", R"("\u{301}")"},
      {"\u200d", R"("\u{200d}")"},
      // Private use and unassigned code points.
      {"\ue000", R"("\u{e000}")"},
      {"\U0010ffff", R"("\u{10ffff}")"},
      {"\U000e0080", R"("\u{e0080}")"},
      // What prints stays as it is.
      {"\u00e9 \u65e5\u672c \U0001f600 '", "\"\u00e9 \u65e5\u672c \U0001f600 '\""},
      // Bytes that are not UTF-8.
      {"a\xff", R"("a\xff")"},
  };
  for (const Pair& c : cases) EXPECT_EQ(debug_quoted(c.in), c.out) << c.in;
}

TEST(Text, WindowsDeviceNamesWhateverFollowsTheirFirstDot) {
  const struct {
    std::string_view name;
    bool device;
  } cases[] = {
      {"CON", true},
      {"con", true},
      {"nul.msi", true},
      {"Aux.tar.gz", true},
      {"AUX .txt", true},
      {"COM1", true},
      {"lpt9.exe", true},
      {"PRN", true},
      {"COM0", false},
      {"COM10", false},
      {"LPT", false},
      {"CONSOLE", false},
      {"xcon", false},
      {".con", false},
      {"nul_.txt", false},
      {"", false},
      // Windows' whole list: the superscript ports and the console names.
      {"COM\u00b9", true},
      {"com\u00b2.msi", true},
      {"LPT\u00b3", true},
      {"lpt\u00b9.txt", true},
      {"CONIN$", true},
      {"conout$.msi", true},
      {"COM\u2074", false},
      {"CONIN", false},
      {"COM\u00b9\u00b9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_windows_device_name(c.name), c.device) << c.name;
}

TEST(Text, WindowsSafeNamesAreStoredAsWrittenOnEverySystem) {
  const struct {
    std::string_view name;
    bool safe;
  } cases[] = {
      {"f.txt", true},
      {"Reverb.vst3", true},
      {".hidden", true},
      {"caf\u00e9 \u65e5\u672c", true},
      {"a b", true},
      {"a..b", true},
      {"", false},
      {".", false},
      {"..", false},
      {"...", false},
      {".. ", false},
      {"name.", false},
      {"name ", false},
      {"name:stream", false},
      {"x::$DATA", false},
      {"C:x", false},
      {"a<b", false},
      {"a>b", false},
      {"a\"b", false},
      {"a|b", false},
      {"a?b", false},
      {"a*b", false},
      {"a/b", false},
      {"a\\b", false},
      {std::string_view("a\0b", 3), false},
      {"a\tb", false},
      {"a\x7f", false},
      {"a\u0085b", false},
      {"setup\u202egpj.exe", false},
      {"\u202aa", false},
      {"a\u202d", false},
      {"a\u2066b", false},
      {"a\u2069b", false},
      {"a\u200eb", false},
      {"a\u200fb", false},
      {"setup\u061cgpj.exe", false},
      {"a\u200db", true},  // a joiner, which shows nothing in another order
      {"a\xff", false},
      {"CON", false},
      {"aux.txt", false},
      {"com1.dll", false},
      {"COM\u00b9.msi", false},
      {"CONOUT$.msi", false},
      {"CONSOLE", true},
      // The launcher's own temporary names, in any letter case, since
      // Windows takes "~KELVRA-" and "~kelvra-" for one name.
      {"~kelvra-plugin.ofx", false},
      {"~kelvra-plugin.ofx.0123456789abcdef", false},
      {"~kelvra-", false},
      {"~KELVRA-Grade.fuse", false},
      {"~kelvra", true},
      {"kelvra-plugin.ofx", true},
      {"a~kelvra-b", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_windows_safe_name(c.name), c.safe) << debug_quoted(c.name);
}

TEST(Text, Utf16LengthCountsSurrogatePairsTwice) {
  EXPECT_EQ(utf16_length(""), 0U);
  EXPECT_EQ(utf16_length("abc"), 3U);
  EXPECT_EQ(utf16_length("caf\u00e9\u65e5"), 5U);
  EXPECT_EQ(utf16_length("\U0001F3AC.exe"), 6U);
}

TEST(Text, WindowsNameKeysMeetForNamesWindowsTakesAsOne) {
  const struct {
    std::string_view a;
    std::string_view b;
    bool one;
  } cases[] = {
      {"Readme.txt", "README.TXT", true},
      {"Sub", "sub", true},
      {"caf\u00e9", "cafe\u0301", true},  // NFC and NFD
      {"CAF\u00c9/x", "cafe\u0301/X", true},
      {"\u03a3\u03b1", "\u03c3\u03b1", true},
      {"\u03c2", "\u03a3", true},  // final sigma
      {"\u01c6", "\u01c4", true},
      {"a.txt", "b.txt", false},
      {"caf\u00e9", "cafe", false},
      {"pair", "pair.", false},
      // One character for one: no letter becomes two, and the signs that
      // NFC would make letters stay signs, as on Windows.
      {"stra\u00dfe", "STRASSE", false},
      {"stra\u00dfe", "STRA\u00dfE", true},
      {"\u212a", "k", false},
      {"\u212a", "K", false},
      {"\u2126", "\u03a9", false},
      {"\u2126", "\u03c9", false},
      {"\u212b", "\u00c5", false},
      {"\u212b", "\u212b", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(windows_name_key(c.a) == windows_name_key(c.b), c.one) << c.a << " / " << c.b;
  }
}

}  // namespace
}  // namespace kelvra
