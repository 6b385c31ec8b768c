// Windows-1252 <-> UTF-8 and the MD5 digests of strings and files.
#include <gtest/gtest.h>

#include <string>

#include "platform/codepage.h"
#include "platform/exception.h"
#include "platform/md5.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

// Each pair is checked in both directions. The last one is built with an explicit length, since a
// plain literal would end at its NUL byte and the test would not show that NUL passes through.
TEST(CodepageTest, KnownCharacters) {
  struct Case {
    std::string cp1252;
    std::string utf8;
  } cases[] = {
      {"\xE4", "\xC3\xA4"},          // ä
      {"\xF6", "\xC3\xB6"},          // ö
      {"\xFC", "\xC3\xBC"},          // ü
      {"\xDF", "\xC3\x9F"},          // ß
      {"\xC4\xD6\xDC", "\xC3\x84\xC3\x96\xC3\x9C"},
      {"\x80", "\xE2\x82\xAC"},      // €
      {"\x85", "\xE2\x80\xA6"},      // …
      {"N\xE4" "chster", "N\xC3\xA4" "chster"},
      {"", ""},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Cp1252ToUtf8(c.cp1252), c.utf8);
    EXPECT_EQ(Utf8ToCp1252(c.utf8), c.cp1252);
  }
}

TEST(CodepageTest, EveryByteSurvivesARoundTrip) {
  std::string all;
  // Counted in an int, because an unsigned char would wrap from 255 to 0 and never reach 256.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  std::string utf8 = Cp1252ToUtf8(all);
  EXPECT_EQ(Utf8ToCp1252(utf8), all);
  // The undefined bytes travel as the control characters of the same number.
  EXPECT_EQ(Cp1252ToUtf8("\x81\x8D\x8F\x90\x9D"), "\xC2\x81\xC2\x8D\xC2\x8F\xC2\x90\xC2\x9D");
  // Each E4 byte becomes two UTF-8 bytes, so 10000 bytes must give 20000; a fixed or too small
  // output buffer would show here.
  EXPECT_EQ(Cp1252ToUtf8(std::string(10000, '\xE4')).size(), 20000u);
}

// A well-formed character without a counterpart gives one mark however many bytes it has. In the
// malformed cases each bad byte gives its own: three for the surrogate, two for the overlong form.
// U+0080 has no counterpart because byte 80 is the euro sign.
TEST(CodepageTest, WhatCp1252LacksBecomesQuestionMark) {
  EXPECT_EQ(Utf8ToCp1252("a\xE2\x98\xBA" "b"), "a?b");          // U+263A
  EXPECT_EQ(Utf8ToCp1252("\xF0\x9F\x98\x80"), "?");             // U+1F600
  EXPECT_EQ(Utf8ToCp1252("x\xFFy"), "x?y");                     // not UTF-8
  EXPECT_EQ(Utf8ToCp1252("\xC3"), "?");                         // cut off
  EXPECT_EQ(Utf8ToCp1252("\xC2\x80"), "?");                     // U+0080 is not in cp1252
  EXPECT_EQ(Utf8ToCp1252("\xED\xA0\x80" "z"), "???z");          // a surrogate
  EXPECT_EQ(Utf8ToCp1252("\xC0\xAF"), "??");                    // an overlong form
}

TEST(Md5Test, KnownVectors) {
  EXPECT_EQ(Md5ToHex(Md5OfString("")), "D41D8CD98F00B204E9800998ECF8427E");
  EXPECT_EQ(Md5ToHex(Md5OfString("abc")), "900150983CD24FB0D6963F7D28E17F72");
  EXPECT_EQ(LowerCase(Md5ToHex(Md5OfString("message digest"))), "f96b697d7cb7938d525a2f31aaf161d0");
  // Only ASCII letters are lowered: the byte C4, a capital letter in Windows-1252, stays as it is.
  EXPECT_EQ(LowerCase("AbC\xC4Z9"), "abc\xC4z9");
}

TEST(Md5Test, FilesInChunks) {
  test::TempDir dir;
  test::WriteFile(dir.Path() + "abc", "abc");
  EXPECT_EQ(Md5ToHex(Md5OfFile(dir.Path() + "abc")), "900150983CD24FB0D6963F7D28E17F72");
  // An odd size leaves a partial last block for any even block size. The pattern repeats every 251
  // bytes, which shares no factor with a power of two, so neighbouring blocks of such a size
  // differ and a skipped or repeated one changes the digest.
  std::string big(300001, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i % 251);
  test::WriteFile(dir.Path() + "big", big);
  EXPECT_EQ(Md5OfFile(dir.Path() + "big"), Md5OfString(big));
  test::WriteFile(dir.Path() + "empty", "");
  EXPECT_EQ(Md5ToHex(Md5OfFile(dir.Path() + "empty")), "D41D8CD98F00B204E9800998ECF8427E");
  // A directory has to fail with the same message as a missing file.
  for (const std::string& bad : {dir.Path() + "missing", dir.Path()}) {
    try {
      Md5OfFile(bad);
      ADD_FAILURE() << bad;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "Cannot open file " + bad);
    }
  }
}

}  // namespace
}  // namespace kel
