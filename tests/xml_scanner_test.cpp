// The lenient config.xml scanner: what it reports, how values are decoded, which encoding
// it assumes, and that malformed or truncated documents neither fail nor read too far.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "platform/xml_scanner.h"
#include "support/temp_dir.h"

namespace kel {
namespace {

// Every reported tag as "name(attr=value,attr=value)".
std::vector<std::string> Scan(const std::string& text) {
  TXmlScanner scanner;
  std::vector<std::string> seen;
  // The handler captures the local list by reference, which holds because Execute runs before this
  // function returns. Without an assigned handler nothing would be collected.
  scanner.OnEmptyTag = [&](const std::string& name, const TAttrList& attributes) {
    std::string line = name + "(";
    for (size_t i = 0; i < attributes.Items.size(); ++i) {
      if (i > 0) line += ",";
      // Names and values are joined without escaping, so a value containing a comma or an equals
      // sign looks like further attributes in the result.
      line += attributes.Items[i].Name + "=" + attributes.Items[i].Value;
    }
    seen.push_back(line + ")");
  };
  scanner.SetText(text);
  scanner.Execute();
  return seen;
}

using Tags = std::vector<std::string>;

TEST(XmlScannerTest, ReportsEmptyElementTagsInOrder) {
  // Tags inside the DOCTYPE, comments, CDATA and processing instructions stay hidden, and the ]
  // within the DOCTYPE's comment must not end its bracketed part. The element with key C is
  // missing from the result because it has a separate end tag, even though it is empty. The
  // repeated attribute a is reported twice, in source order.
  EXPECT_EQ(Scan("<?xml version=\"1.0\"?>\r\n"
                 "<!DOCTYPE configuration [ <!ENTITY x \"<a/>\"> <!-- ] <b/> --> ]>\n"
                 "<configuration>\r\n"
                 "  <config key=\"A\" value=\"1\" />\r\n"
                 "  <!-- <config key=\"hidden\" value=\"x\" /> -->\r\n"
                 "  <group><config\tkey = 'B'\nvalue=\"\"/></group>\r\n"
                 "  <![CDATA[ <config key=\"cdata\" value=\"x\" /> ]]>\r\n"
                 "  <?pi <config key=\"pi\" value=\"x\"/> ?>\r\n"
                 "  <config key=\"C\" value=\"3\"></config>\r\n"
                 "  <x:y a=\"1\" a=\"2\"/><empty/>\r\n"
                 "</configuration>\r\n"),
            (Tags{"config(key=A,value=1)", "config(key=B,value=)", "x:y(a=1,a=2)", "empty()"}));
}

TEST(XmlScannerTest, NodeFindsExactName) {
  TAttrList list;
  list.Items = {{"key", "1"}, {"Key", "2"}, {"key", "3"}};
  // This has to be an ASSERT, since the next lines dereference the result. With duplicate names
  // the first entry wins, and case matters.
  ASSERT_NE(list.Node("key"), nullptr);
  EXPECT_EQ(list.Node("key")->Value, "1");
  EXPECT_EQ(list.Node("Key")->Value, "2");
  EXPECT_EQ(list.Node("KEY"), nullptr);
}

struct ValueCase {
  // It is placed between double quotes, so a bare double quote here would end the value early.
  const char* raw;       // text between the quotes
  std::string expected;  // decoded value
};

TEST(XmlScannerTest, ValuesAreDecoded) {
  // Literal tab, CR and LF each become one space, so a CR LF pair gives two, while the same
  // characters written as references survive. Decoding is a single pass: &amp;amp; yields &amp;
  // and is not decoded again. Code points are mapped to cp1252, so 8364, the euro sign, becomes
  // byte 80 hex, and 263A hex, which has no place there, becomes a question mark. References that
  // are malformed, unknown or out of range stay as written.
  const ValueCase cases[] = {
      {"&lt;&gt;&amp;&apos;&quot;", "<>&'\""},
      {"&#65;&#x41;&#X42;&#0065;", "AAB" "A"},
      {"a\tb\rc\nd\r\ne", "a b c d  e"},
      {"&#9;&#10;", "\t\n"},  // references give their character
      {"&#228;&#xFC;", "\xE4\xFC"},
      {"&#8364;", "\x80"},
      {"&#x263A;", "?"},
      {"&amp;amp;", "&amp;"},
      {"&unknown; & &;", "&unknown; & &;"},
      {"&#; &#x; &#xZZ; &#12a;", "&#; &#x; &#xZZ; &#12a;"},
      {"&#0; &#xD800; &#x110000; &#99999999999;", "&#0; &#xD800; &#x110000; &#99999999999;"},
      {"&lt", "&lt"},
      {"&#65", "&#65"},
      {"\xE4\x80\xFF", "\xE4\x80\xFF"},
      {"a>b", "a>b"},
  };
  for (const ValueCase& c : cases) {
    // The document has no XML declaration, so bytes above 7F hex reach the result unconverted.
    EXPECT_EQ(Scan(std::string("<t v=\"") + c.raw + "\"/>"), Tags{"t(v=" + c.expected + ")"}) << c.raw;
  }
}

TEST(XmlScannerTest, DeclaredEncodingDecidesConversion) {
  // In the converted form C3 A4 becomes E4 and E2 82 AC becomes 80. The reference gives E4 in both
  // forms, because it names a code point and does not depend on the document's encoding.
  const std::string body = "<t v=\"\xC3\xA4\xE2\x82\xAC&#228;\"/>";  // ä € in UTF-8, then ä as a reference
  const std::string converted = "t(v=\xE4\x80\xE4)";
  const std::string raw = "t(v=\xC3\xA4\xE2\x82\xAC\xE4)";
  // With neither a declaration nor a byte order mark, the bytes are taken as they are.
  EXPECT_EQ(Scan(body), Tags{raw});
  EXPECT_EQ(Scan("<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body), Tags{converted});
  EXPECT_EQ(Scan("<?xml version='1.0' encoding = 'utf-8' ?>\n" + body), Tags{converted});
  // A declaration that names no encoding means UTF-8, and so does a byte order mark without any
  // declaration, as tested further down.
  EXPECT_EQ(Scan("<?xml version=\"1.0\"?>" + body), Tags{converted});
  EXPECT_EQ(Scan("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>" + body), Tags{raw});
  EXPECT_EQ(Scan("<?xml version=\"1.0\" encoding=\"windows-1252\"?>" + body), Tags{raw});
  EXPECT_EQ(Scan("\xEF\xBB\xBF" + body), Tags{converted});
  // A declaration that is not at the start does not count.
  EXPECT_EQ(Scan("\n<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + body), Tags{raw});
  // Bytes that are not UTF-8 in a UTF-8 document, or characters cp1252 lacks, become "?".
  EXPECT_EQ(Scan("<?xml version=\"1.0\"?><t v=\"\xE4x\xE2\x98\xBA\"/>"), Tags{"t(v=?x?)"});
}

struct MalformedCase {
  // As a C string it ends at its first zero byte, so the row with an embedded zero passes only the
  // first tag to the scanner.
  const char* text;
  Tags expected;
};

TEST(XmlScannerTest, MalformedDocumentsGiveWhatIsRecognised) {
  // A tag is reported only once its closing slash and bracket have been read. Unterminated
  // comments, CDATA and DOCTYPE swallow the rest of the text. An unquoted or missing value drops
  // the whole tag, but scanning goes on with the next one. A < inside a tag abandons it along with
  // the attributes gathered so far, so only c(d=2) remains of the row with two tags. A stray slash
  // between attributes is skipped.
  const MalformedCase cases[] = {
      {"", {}},
      {"<", {}},
      {"<<<>>>", {}},
      {"/>", {}},
      {"<a", {}},
      {"<a/", {}},
      {"<a b", {}},
      {"<a b=", {}},
      {"<a b=\"", {}},
      {"<a b=\"x", {}},
      {"<a b=\"x\"", {}},
      {"<a b=\"x\" /", {}},
      {"<!", {}},
      {"<!-", {}},
      {"<!--", {}},
      {"<!-- <a/>", {}},
      {"<![CDATA[ <a/>", {}},
      {"<!DOCTYPE [ <a/>", {}},
      {"<?", {}},
      {"<? <a/>", {}},
      {"</", {}},
      {"</a", {}},
      {"< a/>", {}},
      {"<a b=x/><c/>", {"c()"}},
      {"<a b/><c/>", {"c()"}},
      {"<a =\"1\"/><c/>", {"c()"}},
      {"<a b=\"1\"c=\"2\"/>", {"a(b=1,c=2)"}},
      {"<a <c/>", {"c()"}},
      {"<a b=\"1\" <c d=\"2\"/>", {"c(d=2)"}},
      {"</a <c/>", {"c()"}},
      {"<a / b=\"1\"/>", {"a(b=1)"}},
      {"<a/><b", {"a()"}},
      {"<a/><b c='", {"a()"}},
      {"<a b='x\"y'/>", {"a(b=x\"y)"}},
      {"<a b=\"x'y\"/>", {"a(b=x'y)"}},
      {"text <a/> more & text", {"a()"}},
      {"<a b=\"&#x", {}},
      {"<a b=\"&amp\"/>", {"a(b=&amp)"}},
      {"<!DOCTYPE x [ <!ENTITY e 'a]>'> ]><a/>", {"a()"}},
      {"<!-- a -- b --><a/>", {"a()"}},
      {"<a/>\0<b/>", {"a()"}},
  };
  for (const MalformedCase& c : cases) EXPECT_EQ(Scan(c.text), c.expected) << c.text;
  // The explicit lengths carry the zero bytes along: 4 for the first tag, 1 zero, then 10 for the
  // second tag with a zero as its value. Scanning must continue past both zeros.
  EXPECT_EQ(Scan(std::string("<a/>\0<b v=\"\0\"/>", 15)), (Tags{"a()", std::string("b(v=\0)", 6)}));
}

TEST(XmlScannerTest, EveryTruncationGivesAPrefixOfTheWholeResult) {
  const std::string document =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!DOCTYPE c [<!ENTITY a \"b\">]>\r\n"
      "<configuration><!-- note --><config key=\"A\" value=\"&lt;1&#x41;\xC3\xA4\" />"
      "<config key='B' value='2'/><![CDATA[x]]><?p?><g></g><config key=\"C\" value=\"3\" /></configuration>";
  Tags whole = Scan(document);
  // Guards against a vacuous pass: if the whole document gave no tags, every truncation would
  // match it.
  ASSERT_EQ(whole.size(), 3u);
  // The upper bound is inclusive, so both the empty text and the complete document are tried. Cuts
  // also fall inside the declaration, a reference and the two-byte character.
  for (size_t length = 0; length <= document.size(); ++length) {
    Tags part = Scan(document.substr(0, length));
    // Checked before the loop so that whole[i] stays in range.
    ASSERT_LE(part.size(), whole.size()) << length;
    for (size_t i = 0; i < part.size(); ++i) ASSERT_EQ(part[i], whole[i]) << length;
  }
}

TEST(XmlScannerTest, RandomMarkupNeverFails) {
  const std::string alphabet = "<>/=\"'&#;x![]-?CDATA a\t\r\nconfigkeyvalue\xC3\xA4\xFF\x00";
  // The fixed seed repeats the same texts on every run, so a failing round can be reproduced.
  std::mt19937 rng(42);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    size_t length = rng() % 200;
    for (size_t i = 0; i < length; ++i) text.push_back(alphabet[rng() % alphabet.size()]);
    // Even rounds get a declaration and so go through UTF-8 conversion, odd rounds keep raw bytes.
    if (round % 2 == 0) text = "<?xml version=\"1.0\"?>" + text;
    // The result is not examined. The round passes if the scan returns without crashing, hanging
    // or throwing.
    Scan(text);
  }
}

TEST(XmlScannerTest, FilesAndMissingFiles) {
  test::TempDir dir;
  test::WriteFile(dir.Path() + "c.xml", "<configuration><config key=\"k\" value=\"v\" /></configuration>");
  TXmlScanner scanner;
  int count = 0;
  scanner.OnEmptyTag = [&](const std::string&, const TAttrList&) { ++count; };
  scanner.SetFilename(dir.Path() + "c.xml");
  scanner.Execute();
  EXPECT_EQ(count, 1);
  // The same scanner is reused on purpose: a count still at 1 shows that an unreadable path
  // reports nothing and does not replay the tags of the file read before.
  scanner.SetFilename(dir.Path() + "missing.xml");
  scanner.Execute();
  scanner.SetFilename(dir.Path());  // a folder
  scanner.Execute();
  EXPECT_EQ(count, 1);
  // With no handler assigned, a complete tag must be passed over quietly.
  TXmlScanner no_handler;
  no_handler.SetText("<a/>");
  no_handler.Execute();
}

}  // namespace
}  // namespace kel
