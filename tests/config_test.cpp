// The configuration store: reading config.xml, the number syntax of ReadInteger, writing
// the file (format, escapes, atomic replacement) and the behaviour with duplicates.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "platform/exception.h"
#include "platform/numbers.h"
#include "run/config.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

// Each test gets its own temporary folder, and most follow one path: put a file there, load it
// into a TConfig, change a value and compare the whole file text byte for byte. LoadFromFile also
// fixes the path that later writes save to, so it comes before WriteString or WriteInteger unless
// a case is about having no file. Writes go to disk at once, which is why the text can be checked
// straight after them. Cases that need no file feed entries in through HandleEmptyTag.
class ConfigTest : public ::testing::Test {
 protected:
  std::string Path() const { return dir_.Path() + "config.xml"; }
  void Put(const std::string& text) { test::WriteFile(Path(), text); }
  std::string Text() const { return test::ReadFile(Path()); }
  // Key and value go in as given, without escaping, so a test that expects escapes must pass the
  // escaped form itself.
  static std::string Line(const std::string& key, const std::string& value) {
    return "<config key=\"" + key + "\" value=\"" + value + "\" />\r\n";
  }
  static std::string File(const std::string& lines) { return "<configuration>\r\n" + lines + "</configuration>\r\n"; }
  test::TempDir dir_;
};

// An empty expected value means that TryStrToInt refuses the text, which ReadInteger turns into 0.
struct NumberCase {
  const char* text;
  std::optional<int32_t> expected;
};

TEST(NumberSyntaxTest, TryStrToIntAndReadInteger) {
  // Leading spaces are skipped, but trailing spaces and tabs are refused. Decimal text must fit
  // the signed range, while hex text may fill 32 bits and wraps: $80000000 gives INT32_MIN and
  // $FFFFFFFF gives -1. Leading zeros do not count towards the limit, so $000000001 is 1 although
  // it has nine digits, whereas $100000000 is refused. A sign is accepted before decimal digits
  // only.
  const NumberCase cases[] = {
      {"42", 42},
      {" 42", 42},
      {"   -7", -7},
      {"42 ", std::nullopt},
      {"\t42", std::nullopt},
      {"$1F", 31},
      {"x1f", 31},
      {"X1F", 31},
      {"0x1F", 31},
      {"0X1f", 31},
      {" $10", 16},
      {"-0x1F", std::nullopt},
      {"+$1F", std::nullopt},
      {"-$1", std::nullopt},
      {"+7", 7},
      {"-0", 0},
      {"2147483647", 2147483647},
      {"2147483648", std::nullopt},
      {"-2147483648", INT32_MIN},
      {"-2147483649", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {" ", std::nullopt},
      {"007", 7},
      {"000000000000000000042", 42},
      {"$FFFFFFFF", -1},
      {"$80000000", INT32_MIN},
      {"$7FFFFFFF", INT32_MAX},
      {"$100000000", std::nullopt},
      {"$000000001", 1},
      {"0x00000000FFFFFFFF", -1},
      {"$", std::nullopt},
      {"x", std::nullopt},
      {"0x", std::nullopt},
      {"-", std::nullopt},
      {"+", std::nullopt},
      {"+-1", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"$1G", std::nullopt},
      {"12abc", std::nullopt},
      {"0", 0},
      {"0x0", 0},
      {"- 1", std::nullopt},
      {"0$1", std::nullopt},
  };
  test::TempDir dir;
  for (const NumberCase& c : cases) {
    EXPECT_EQ(TryStrToInt(c.text), c.expected) << '"' << c.text << '"';
    // A new store for each case, because a read returns the first entry of a key: a shared store
    // would go on answering 42.
    TConfig config;
    config.HandleEmptyTag("config", TAttrList{{{"key", "N"}, {"value", c.text}}});
    EXPECT_EQ(config.ReadInteger("N"), c.expected.value_or(0)) << '"' << c.text << '"';
  }
  // A lone "x" is a hex prefix without digits, so the default is returned.
  EXPECT_EQ(StrToIntDef("x", 9), 9);
  EXPECT_EQ(IntToStr(-5), "-5");
  EXPECT_EQ(IntToStr(0), "0");
}

TEST_F(ConfigTest, MissingFileGivesEmptyStoreAndFirstWriteCreatesIt) {
  TConfig config;
  // A missing file is no error. The store stays empty but keeps the path, and the first write
  // creates the file there.
  config.LoadFromFile(Path());
  EXPECT_TRUE(config.Items().empty());
  EXPECT_EQ(config.ReadString("UOPath"), "");
  EXPECT_EQ(config.ReadInteger("Version"), 0);
  EXPECT_EQ(config.ConfigFile(), Path());
  config.WriteInteger("Version", -5);
  EXPECT_EQ(config.ReadString("Version"), "-5");
  EXPECT_EQ(Text(), File(Line("Version", "-5")));
}

TEST_F(ConfigTest, ReaderAcceptsOnlyExactConfigElements) {
  // B fails on the case of the element name, C and D on the case of an attribute name, E has no
  // value and F has a separate end tag. The root's name, the depth, the attribute order, extra
  // attributes and the kind of quotes make no difference.
  Put("<?xml version=\"1.0\"?>\r\n<root>\r\n"
      "<config key=\"A\" value=\"1\" />\r\n"
      "<Config key=\"B\" value=\"2\" />\r\n"
      "<config Key=\"C\" value=\"3\" />\r\n"
      "<config key=\"D\" Value=\"4\" />\r\n"
      "<config key=\"E\" />\r\n"
      "<config key=\"F\" value=\"6\"></config>\r\n"
      "<deep><deeper><config extra=\"x\" value='7' key='G'/></deeper></deep>\r\n"
      "<config key=\"\" value=\"\"/>\r\n"
      "<other key=\"H\" value=\"8\"/>\r\n"
      "</root>\r\n");
  TConfig config;
  config.LoadFromFile(Path());
  // The three are A, G and the entry with the empty key.
  ASSERT_EQ(config.Items().size(), 3u);
  EXPECT_EQ(config.ReadString("A"), "1");
  EXPECT_EQ(config.ReadString("G"), "7");
  // Looked up with FindEntry because ReadString returns "" for an absent key too.
  EXPECT_NE(config.FindEntry(""), nullptr);
  EXPECT_EQ(config.FindEntry("B"), nullptr);
  EXPECT_EQ(config.FindEntry("C"), nullptr);
  EXPECT_EQ(config.FindEntry("F"), nullptr);
  EXPECT_EQ(config.FindEntry("a"), nullptr);  // keys compare exactly
}

TEST_F(ConfigTest, DuplicatesReadAndWriteTheFirst) {
  Put(File(Line("Version", "3") + Line("UOPath", "C:\\UO\\") + Line("Version", "4")));
  TConfig config;
  config.LoadFromFile(Path());
  EXPECT_EQ(config.ReadInteger("Version"), 3);
  config.WriteInteger("Version", 5);
  // Only the first "Version" changes. The later duplicate keeps its value 4 and its place.
  EXPECT_EQ(Text(), File(Line("Version", "5") + Line("UOPath", "C:\\UO\\") + Line("Version", "4")));
  config.WriteString("New", "x");
  EXPECT_EQ(config.Items().back()->Key, "New");
}

TEST_F(ConfigTest, WriterEscapesAndReaderGivesValuesBack) {
  TConfig config;
  config.LoadFromFile(Path());
  const std::string tricky = "a\"b&c<d>e'f \xE4\xFC\x80";
  config.WriteString("K&\"<", tricky);
  // Only the ampersand, the double quote and the less-than sign are escaped. Bytes above 0x7F are
  // written raw, one byte per character.
  EXPECT_EQ(Text(), File(Line("K&amp;&quot;&lt;", "a&quot;b&amp;c&lt;d>e'f \xE4\xFC\x80")));
  config.WriteString("Tab", "x\ty\r\nz");
  TConfig reloaded;
  reloaded.LoadFromFile(Path());
  EXPECT_EQ(reloaded.ReadString("K&\"<"), tricky);
  // Tab, CR and LF each come back as one space, so the CR LF pair gives two.
  EXPECT_EQ(reloaded.ReadString("Tab"), "x y  z");
}

TEST_F(ConfigTest, UtfEightDocumentIsConverted) {
  // The literal is split before "e" because a hex escape swallows every hex digit that follows it.
  // The UTF-8 pairs C3 BC and C3 9F become the single bytes FC and DF.
  Put("<?xml version=\"1.0\" encoding=\"UTF-8\"?><c><config key=\"ProgName\" value=\"Gr\xC3\xBC\xC3\x9F" "e\"/></c>");
  TConfig config;
  config.LoadFromFile(Path());
  EXPECT_EQ(config.ReadString("ProgName"), "Gr\xFC\xDF" "e");
}

TEST_F(ConfigTest, EveryWriteRewritesTheFile) {
  Put(File(Line("Version", "7")));
  TConfig config;
  config.LoadFromFile(Path());
  // If the writer skipped unchanged values, this text would survive the next call.
  Put("changed behind the store's back");
  config.WriteString("Version", "7");
  EXPECT_EQ(Text(), File(Line("Version", "7")));
}

TEST_F(ConfigTest, SecondLoadAppends) {
  Put(File(Line("A", "1") + Line("B", "2")));
  std::string second = dir_.Path() + "second.xml";
  test::WriteFile(second, File(Line("B", "20") + Line("C", "30")));
  TConfig config;
  config.LoadFromFile(Path());
  config.LoadFromFile(second);
  ASSERT_EQ(config.Items().size(), 4u);
  EXPECT_EQ(config.ReadString("B"), "2");
  EXPECT_EQ(config.ReadString("C"), "30");
  EXPECT_EQ(config.ConfigFile(), second);
  // The write goes to the file loaded last and carries all four entries, also those that came from
  // the first file.
  config.WriteString("A", "9");
  EXPECT_EQ(test::ReadFile(second), File(Line("A", "9") + Line("B", "2") + Line("B", "20") + Line("C", "30")));
  config.Clear();
  EXPECT_TRUE(config.Items().empty());
}

TEST_F(ConfigTest, SaveToFileSetsTheFileOfLaterWrites) {
  TConfig config;
  config.HandleEmptyTag("config", TAttrList{{{"key", "A"}, {"value", "1"}}});
  EXPECT_EQ(config.ToText(), File(Line("A", "1")));
  config.SaveToFile(Path());
  EXPECT_EQ(Text(), File(Line("A", "1")));
  // No load took place, so the path can only come from SaveToFile.
  config.WriteString("B", "2");
  EXPECT_EQ(Text(), File(Line("A", "1") + Line("B", "2")));
}

TEST_F(ConfigTest, WriteWithoutFileIsRefused) {
  TConfig config;
  try {
    config.WriteString("A", "1");
    FAIL() << "no exception";
  } catch (const EInOutError&) {
    FAIL() << "not a file error";
  } catch (const Exception& e) {
    EXPECT_FALSE(e.Message().empty());
  }
  // The value is stored in memory before the missing file name is noticed.
  EXPECT_EQ(config.ReadString("A"), "1");
}

TEST_F(ConfigTest, FailedWriteKeepsOldFileAndNewValueInMemory) {
  Put(File(Line("Version", "3")));
  TConfig config;
  config.LoadFromFile(Path());
  // The temporary file beside config.xml cannot be made.
  ASSERT_EQ(mkdir((Path() + ".tmp").c_str(), 0777), 0);
  // A folder with something in it can be neither opened for writing nor removed by a plain rmdir,
  // so the temporary name stays blocked.
  ASSERT_EQ(mkdir((Path() + ".tmp/x").c_str(), 0777), 0);
  EXPECT_THROW(config.WriteInteger("Version", 4), EInOutError);
  EXPECT_EQ(Text(), File(Line("Version", "3")));
  EXPECT_EQ(config.ReadInteger("Version"), 4);

  TConfig elsewhere;
  elsewhere.LoadFromFile(dir_.Path() + "no/such/folder/config.xml");
  try {
    elsewhere.WriteString("A", "1");
    FAIL() << "no exception";
  } catch (const EInOutError& e) {
    // Error 2 is ENOENT: loading from a missing folder passes as a missing file, and only the
    // write fails.
    EXPECT_EQ(e.Message(), "I/O error 2");
  }
}

TEST(ConfigGlobalTest, StartsEmpty) { EXPECT_EQ(Config, nullptr); }

}  // namespace
}  // namespace kel
