// The window's text boundary: UTF-8 <-> UTF-16, the file dialogs' filter and extension,
// and the command line as the system splits it.
#include "wide_text.h"

#include <gtest/gtest.h>

#include "MainForm.h"

namespace {

// A wide literal with its inner NULs, without the terminator the compiler adds.
template <std::size_t N>
std::wstring Literal(const wchar_t (&text)[N]) {
  // N counts the terminating NUL, so N - 1 keeps just the text. The length has to be given: built
  // from the pointer alone, the string would stop at its first inner NUL.
  return std::wstring(text, N - 1);
}

struct Conversion {
  const char* name;
  std::string utf8;
  std::wstring utf16;
};

// Both directions are compared with written-out values and not with each other, so two converters
// with matching mistakes would still fail.
TEST(WideText, ConvertsBothWays) {
  const Conversion cases[] = {
      {"empty", "", L""},
      {"ascii", "ROM 0x7FFFF", L"ROM 0x7FFFF"},
      {"two-byte", "\xC3\xA9", L"\x00E9"},
      {"japanese", "ファームウェアの更新",
       L"\x30D5\x30A1\x30FC\x30E0\x30A6\x30A7\x30A2\x306E\x66F4\x65B0"},
      {"full-width", "ＲＯＭ", L"\xFF32\xFF2F\xFF2D"},
      {"line feed and tab", "a\n\tb", L"a\n\tb"},
      {"inner NUL", std::string("a\0b", 3), std::wstring(L"a\0b", 3)},
      {"beyond the basic plane", "\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
      {"last code point", "\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
  };
  for (const Conversion& c : cases) {
    EXPECT_EQ(Utf16OfUtf8(c.utf8), c.utf16) << c.name;
    EXPECT_EQ(Utf8OfUtf16(c.utf16), c.utf8) << c.name;
  }
}

// One direction only, since U+FFFD cannot turn back into the bytes it replaced. The number of
// U+FFFD shows how the reader moves on: F4 90 80 80 would be 0x110000, so its lead is refused,
// then each of the three continuation bytes by itself, four in all. Literals are split where a
// letter follows an escape, because a hex escape takes every hex digit after it.
TEST(WideText, ReplacesWhatIsNotUtf8) {
  const Conversion cases[] = {
      {"stray continuation",
       "a\x80"
       "b",
       L"a\xFFFD"
       L"b"},
      {"cut short at the end", "a\xE3\x81", L"a\xFFFD\xFFFD"},
      {"cut short by ASCII",
       "\xE3\x81"
       "a",
       L"\xFFFD\xFFFD"
       L"a"},
      {"overlong slash", "\xC0\xAF", L"\xFFFD\xFFFD"},
      {"overlong three bytes", "\xE0\x80\xAF", L"\xFFFD\xFFFD\xFFFD"},
      {"surrogate", "\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},
      {"invalid lead",
       "\xFF"
       "x",
       L"\xFFFD"
       L"x"},
  };
  for (const Conversion& c : cases) EXPECT_EQ(Utf16OfUtf8(c.utf8), c.utf16) << c.name;
}

// EF BF BD is U+FFFD in UTF-8. The cases cover a high surrogate before an ordinary letter, a low
// one alone, and a high one with nothing after it.
TEST(WideText, ReplacesLoneSurrogates) {
  EXPECT_EQ(Utf8OfUtf16(std::wstring(L"a\xD800"
                                     L"b")),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(Utf8OfUtf16(std::wstring(L"\xDC00")), "\xEF\xBF\xBD");
  EXPECT_EQ(Utf8OfUtf16(std::wstring(L"x\xD83D")), "x\xEF\xBF\xBD");
  // A low surrogate before a high one is two lone ones.
  EXPECT_EQ(Utf8OfUtf16(std::wstring(L"\xDE00\xD83D")), "\xEF\xBF\xBD\xEF\xBF\xBD");
}

// Literal keeps the NULs in the expected text, so a missing or extra one fails the comparison.
TEST(WideText, FileDialogFilterEndsEachPartWithNul) {
  EXPECT_EQ(FileDialogFilter(kRomFileFilter),
            Literal(L"ROM\x30D5\x30A1\x30A4\x30EB(*.zfw)\0*.zfw\0\0"));
  EXPECT_EQ(FileDialogFilter("A|*.a|B|*.b;*.c"), Literal(L"A\0*.a\0B\0*.b;*.c\0\0"));
  // A description without its pattern is no entry.
  EXPECT_EQ(FileDialogFilter("A|*.a|B"), Literal(L"A\0*.a\0\0"));
  EXPECT_EQ(FileDialogFilter(""), Literal(L"\0"));
}

TEST(WideText, DefaultExtensionHasNoDot) {
  EXPECT_EQ(DefaultExtension(kRomFileExtension), L"zfw");
  EXPECT_EQ(DefaultExtension("zfw"), L"zfw");
  EXPECT_EQ(DefaultExtension(""), L"");
}

// The program's path never appears in the expected lists. Empty quotes still make an argument, and
// letter case and a leading dash are kept as typed.
TEST(WideText, CommandLineSplitsAsTheSystemDoes) {
  struct Case {
    const wchar_t* commandLine;
    std::vector<std::string> arguments;
  };
  const Case cases[] = {
      {L"romtool.exe", {}},
      {L"\"C:\\Program Files\\romtool\\romtool.exe\" download erase", {"download", "erase"}},
      {L"romtool.exe DOWNLOAD", {"DOWNLOAD"}},
      {L"romtool.exe   \"erase\"   -download", {"erase", "-download"}},
      {L"romtool.exe \"down load\" \"\"", {"down load", ""}},
      {L"romtool.exe \x6D88\x53BB", {"消去"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CommandLineArguments(c.commandLine), c.arguments) << Utf8OfUtf16(c.commandLine);
  }
}

}  // namespace
