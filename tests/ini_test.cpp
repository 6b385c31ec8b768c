// The profile-file interface on "language.ini" and the in-memory reader of server files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/exception.h"
#include "platform/ini_file.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

class IniFileTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Path() + "language.ini"; }
  void Put(const std::string& text) { test::WriteFile(Path(), text); }
  std::string Text() const { return test::ReadFile(Path()); }
  // Gives 0 when the file does not exist. An unchanged number between two calls shows that the
  // file was not replaced by a newly created one.
  ino_t Inode() const {
    struct stat st;
    return stat(Path().c_str(), &st) == 0 ? st.st_ino : 0;
  }
  test::TempDir dir_;
};

// Section and key names ignore letter case, the first "=" splits the line, and the first of two
// equal keys wins. Blanks around a value are dropped, and one pair of matching quotes is removed,
// which keeps blanks inside them.
TEST_F(IniFileTest, ReadStringRules) {
  // The Umlaut literal is split after \xE4 because "c" is a hex digit too and would otherwise be
  // read as part of the escape.
  Put("top=before any section\r\n"
      "[Other]\r\nCancel=other section\r\n"
      "  [ language ]  \r\n"
      "Cancel = Abbrechen  \r\n"
      "Quoted=\"  spaced  \"\r\n"
      "Single='x'\r\n"
      "Half=\"open\r\n"
      "Mixed=\"a'\r\n"
      "Empty=\r\n"
      "Twice=first\r\n"
      "twice=second\r\n"
      "Inner=a = b\r\n"
      "Umlaut=N\xE4" "chster\r\n"
      "Jumping to=\"Springe zu Patch: \"\r\n"
      ";Comment=no\r\n"
      "no equals sign\r\n");
  TIniFile ini(Path());
  struct Case {
    const char* key;
    const char* expected;
  } cases[] = {
      {"Cancel", "Abbrechen"},    {"CANCEL", "Abbrechen"},   {"Quoted", "  spaced  "},
      {"Single", "x"},            {"Half", "\"open"},        {"Mixed", "\"a'"},
      {"Empty", ""},              {"Twice", "first"},        {"Inner", "a = b"},
      {"Umlaut", "N\xE4" "chster"}, {"jumping TO", "Springe zu Patch: "},
      {"top", "DEF"},             {";Comment", "DEF"},       {"no equals sign", "DEF"},
      {"Missing", "DEF"},
  };
  // "DEF" tells a missing key from a present but empty one: the Empty key must return "" and not
  // the default.
  for (const Case& c : cases) EXPECT_EQ(ini.ReadString("Language", c.key, "DEF"), c.expected) << c.key;
  EXPECT_EQ(ini.ReadString("Other", "cancel", "DEF"), "other section");
  EXPECT_EQ(ini.ReadString("Nowhere", "Cancel", "DEF"), "DEF");
  EXPECT_TRUE(ini.ValueExists("language", "EMPTY"));
  EXPECT_FALSE(ini.ValueExists("Language", "Missing"));
  EXPECT_FALSE(ini.ValueExists("Language", "top"));
  // A file that does not exist is no error when reading; the default comes back.
  EXPECT_EQ(TIniFile(dir_.Path() + "none.ini").ReadString("Language", "Cancel", "Cancel"), "Cancel");
}

// A lone CR, a CR LF pair and a lone LF each end a line, and the last line needs no ending.
TEST_F(IniFileTest, LineEndsOfAnyKind) {
  Put("[A]\nx=1\ry=2\r\nz=3");
  TIniFile ini(Path());
  EXPECT_EQ(ini.ReadString("A", "x", ""), "1");
  EXPECT_EQ(ini.ReadString("A", "y", ""), "2");
  EXPECT_EQ(ini.ReadString("A", "z", ""), "3");
}

// Reading returns at most 2047 characters and drops the rest without an error.
TEST_F(IniFileTest, LongValuesAreCut) {
  Put("[A]\r\nlong=" + std::string(3000, 'v') + "\r\n");
  EXPECT_EQ(TIniFile(Path()).ReadString("A", "long", ""), std::string(2047, 'v'));
}

TEST_F(IniFileTest, WriteCreatesFileAndSection) {
  TIniFile ini(Path());
  ini.WriteString("Language", "Cancel", "Abbrechen");
  EXPECT_EQ(Text(), "[Language]\r\nCancel=Abbrechen\r\n");
  ini.WriteString("Language", "Done", "Fertig");
  ini.WriteString("Second", "k", "v");
  EXPECT_EQ(Text(), "[Language]\r\nCancel=Abbrechen\r\nDone=Fertig\r\n[Second]\r\nk=v\r\n");
}

// The file comes back with CR LF throughout. A replaced key keeps the file's spelling "CANCEL" but
// loses the blanks around "=", and a new key goes behind the last filled line of its section,
// ahead of the blank line.
TEST_F(IniFileTest, WriteKeepsOtherLinesAndReplacesInPlace) {
  Put("; my translation\n[Language]\nCANCEL = Stop\n\n[Other]\nDone=x\n");
  TIniFile ini(Path());
  ini.WriteString("language", "Cancel", "Abbruch");
  ini.WriteString("Language", "Done", "Fertig");
  EXPECT_EQ(Text(), "; my translation\r\n[Language]\r\nCANCEL=Abbruch\r\nDone=Fertig\r\n\r\n[Other]\r\nDone=x\r\n");
  EXPECT_EQ(ini.ReadString("Other", "Done", ""), "x");
}

// Reading trims blanks and strips a pair of quotes, so the writer has to protect values such as "
// lead" or one that is itself quoted. Written bare, they would come back changed.
TEST_F(IniFileTest, ValuesRoundTripIncludingEdgeBlanksAndEightBitBytes) {
  TIniFile ini(Path());
  const std::string values[] = {"Springe zu Patch: ", " lead", "\"quoted\"", "'single'", "\xC4\xD6\xDC\xDF\x80", "", "a\"b"};
  for (const std::string& value : values) {
    ini.WriteString("Language", "Key", value);
    EXPECT_EQ(ini.ReadString("Language", "Key", "DEF"), value);
  }
  // A line break cannot be stored in one line; it must not split the file either.
  ini.WriteString("Language", "Key", "two\r\nlines=x");
  // CR and LF each turn into one blank, which gives the two blanks here.
  EXPECT_EQ(ini.ReadString("Language", "Key", ""), "two  lines=x");
  EXPECT_FALSE(ini.ValueExists("Language", "lines"));
}

// "done" in the file counts as "Done", so its value "Fertig!" is kept. The later "cancel" repeats
// a key added by the same call and is dropped. New keys go in ahead of [Other].
TEST_F(IniFileTest, WriteMissingAddsOnlyMissingKeysInOrder) {
  Put("[Language]\r\ndone=Fertig!\r\n[Other]\r\n");
  TIniFile ini(Path());
  ini.WriteMissing("Language", {{"Cancel", "Abbrechen"}, {"Done", "Fertig"}, {"Loading", "Lade"}, {"cancel", "dup"}});
  EXPECT_EQ(Text(), "[Language]\r\ndone=Fertig!\r\nCancel=Abbrechen\r\nLoading=Lade\r\n[Other]\r\n");
  ino_t before = Inode();
  ini.WriteMissing("Language", {{"Cancel", "X"}, {"LOADING", "Y"}});
  EXPECT_EQ(Inode(), before);  // nothing missing: the file is not rewritten
}

TEST_F(IniFileTest, WriteFailureNamesTheFile) {
  std::string path = dir_.Path() + "missing/language.ini";
  TIniFile ini(path);
  // Returns a marker text when nothing is thrown, so a missing exception shows up as a plain
  // mismatch.
  auto message = [&](auto f) {
    try {
      f();
    } catch (const Exception& e) {
      return e.Message();
    }
    return std::string("<no exception>");
  };
  EXPECT_EQ(message([&] { ini.WriteString("Language", "a", "b"); }), "Unable to write to " + path);
  EXPECT_EQ(message([&] { ini.WriteMissing("Language", {{"a", "b"}}); }), "Unable to write to " + path);
}

// Two sections whose names differ only in letter case act as one: "Late" is found through the
// second, while "Version" keeps its first value, 12, against the later 13 and 14.
TEST(MemIniFileTest, ParseRules) {
  TMemIniFile ini = TMemIniFile::FromText(
      "Orphan=1\r\n"
      "  [ KEL ]  \r\n"
      "  Version = 12  \n"
      "version=13\r"
      "; Comment=1\n"
      "\n"
      "NoEquals\n"
      "News=a=b\\nc\n"
      "Hex=$1F\n"
      "Bad=12 \n"
      "Empty=\n"
      "[Other]\n"
      "Version=99\n"
      "[kel]\n"
      "Late=yes\n"
      "Version=14\n");
  EXPECT_EQ(ini.ReadInteger("kel", "VERSION", 0), 12);
  // The backslash and the "n" stay two separate characters; this reader does not turn them into a
  // line break.
  EXPECT_EQ(ini.ReadString("KEL", "News", ""), "a=b\\nc");
  // A "$" prefix marks hexadecimal: 1 * 16 + 15 = 31.
  EXPECT_EQ(ini.ReadInteger("KEL", "Hex", 0), 31);
  EXPECT_EQ(ini.ReadInteger("KEL", "Bad", -1), 12);  // lines are trimmed before the split
  EXPECT_EQ(ini.ReadInteger("KEL", "News", -1), -1);
  // An empty value is no number, so the integer default is returned, whereas ReadString on the
  // same key returns the empty text.
  EXPECT_EQ(ini.ReadInteger("KEL", "Empty", -2), -2);
  EXPECT_EQ(ini.ReadInteger("KEL", "Missing", 5), 5);
  EXPECT_EQ(ini.ReadString("KEL", "Empty", "DEF"), "");
  EXPECT_EQ(ini.ReadString("KEL", "NoEquals", "DEF"), "DEF");
  EXPECT_EQ(ini.ReadString("KEL", "; Comment", "DEF"), "DEF");
  EXPECT_EQ(ini.ReadString("KEL", "Late", ""), "yes");
  // Keys ahead of the first section header belong to no section and cannot be reached through an
  // empty section name either.
  EXPECT_EQ(ini.ReadString("", "Orphan", "DEF"), "DEF");
  EXPECT_EQ(ini.ReadInteger("Other", "Version", 0), 99);
  EXPECT_EQ(ini.ReadInteger("Nowhere", "Version", 3), 3);
}

TEST(MemIniFileTest, FileAndMissingFile) {
  test::TempDir dir;
  test::WriteFile(dir.Path() + "version.kel", "[KEL]\r\nAuth=1\r\nVersion=0x0C\r\n");
  TMemIniFile ini(dir.Path() + "version.kel");
  EXPECT_EQ(ini.ReadInteger("KEL", "Auth", 0), 1);
  // The "0x" prefix is accepted for hexadecimal as well, so 0x0C gives 12.
  EXPECT_EQ(ini.ReadInteger("KEL", "Version", 0), 12);
  // A missing file gives a reader without entries instead of an exception.
  TMemIniFile none(dir.Path() + "none.kel");
  EXPECT_EQ(none.ReadString("KEL", "Version", "d"), "d");
}

}  // namespace
}  // namespace kel
