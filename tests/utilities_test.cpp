// Splitting of server texts at the two characters backslash and "n", and the percent-encoding
// of names from a server for a URL.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/utilities.h"

namespace kel {
namespace {

using Lines = std::vector<std::string>;

// The separator is the two characters backslash and "n", so a real line break stays inside its
// text. Separators at either end or side by side yield empty texts, and an empty input yields one
// empty text. With two backslashes before the "n", the first stays in the left text.
TEST(SplitStringTest, TextsBetweenSeparators) {
  const std::string long_line(300, 'p');
  const struct {
    std::string text;
    Lines expected;
  } cases[] = {
      {"", {""}},
      {"a\\nb", {"a", "b"}},
      {"a\\n", {"a", ""}},
      {"\\n", {"", ""}},
      {"a\\n\\nb", {"a", "", "b"}},
      {"\\na", {"", "a"}},
      {long_line + "\\nend", {long_line, "end"}},
      {"no separator here", {"no separator here"}},
      {"real\nline break", {"real\nline break"}},
      {"a\\\\nb", {"a\\", "b"}},
  };
  for (const auto& c : cases) {
    // A fresh list for each case, since SplitString appends to what is there.
    Lines lines;
    EXPECT_EQ(SplitString(c.text, "\\n", lines), c.expected) << c.text;
  }
}

TEST(SplitStringTest, AppendsAndReturnsTheSameList) {
  Lines lines = {"kept"};
  Lines& result = SplitString("x\\ny", "\\n", lines);
  EXPECT_EQ(&result, &lines);
  EXPECT_EQ(lines, (Lines{"kept", "x", "y"}));
}

TEST(SplitStringTest, OtherSeparators) {
  Lines lines;
  EXPECT_EQ(SplitString("a,b,,c", ",", lines), (Lines{"a", "b", "", "c"}));
  Lines empty_separator;
  // An empty separator matches nowhere and returns the text whole.
  EXPECT_EQ(SplitString("a\\nb", "", empty_separator), (Lines{"a\\nb"}));
  Lines overlapping;
  // The search resumes behind a match: "aa" is taken at 0, leaving "a".
  EXPECT_EQ(SplitString("aaa", "aa", overlapping), (Lines{"", "a"}));
}

// Encoding works byte by byte with upper-case hex digits. An existing "%20" becomes "%2520", so
// encoding twice changes the name again. The explicit length of 5 keeps the zero byte in its case.
TEST(PercentEncodeTest, PathSegmentKeepsWhatAPathMayHold) {
  const struct {
    std::string name, encoded;
  } cases[] = {
      {"patch_12.kel", "patch_12.kel"},
      {"Banner-2.JPG", "Banner-2.JPG"},
      {"a~b", "a~b"},
      {"k l", "k%20l"},
      {"k#l", "k%23l"},
      {"100%", "100%25"},
      {"%20", "%2520"},
      {"k\xE4se.jpg", "k%E4se.jpg"},
      {"\xFF\x80\x7F", "%FF%80%7F"},
      {"a?b", "a%3Fb"},
      {"a/b\\c", "a%2Fb%5Cc"},
      {"x\"<>[]{}|^`", "x%22%3C%3E%5B%5D%7B%7D%7C%5E%60"},
      {std::string("a\0b\r\n", 5), "a%00b%0D%0A"},
      // Sub-delimiters, ":" and "@" stand as they are in a path segment.
      {"!$&'()*+,;=:@", "!$&'()*+,;=:@"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncodePathSegment(c.name), c.encoded) << c.name;
}

// Unlike a path segment, a query value also has "&", "=", "+", ":" and "@" encoded.
TEST(PercentEncodeTest, QueryValueKeepsOnlyUnreservedCharacters) {
  EXPECT_EQ(PercentEncode("patch_1.kel"), "patch_1.kel");
  EXPECT_EQ(PercentEncode("k l+m&n=o#p"), "k%20l%2Bm%26n%3Do%23p");
  EXPECT_EQ(PercentEncode("\xE4:@"), "%E4%3A%40");
}

}  // namespace
}  // namespace kel
