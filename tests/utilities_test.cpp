// Splitting of server texts at the two characters backslash and "n".
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "run/utilities.h"

namespace kel {
namespace {

using Lines = std::vector<std::string>;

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
    Lines lines;
    // The separator is the two characters backslash and n, so the row with a real line break stays
    // whole. In a\\nb the first backslash is not followed by n and stays in the first piece.
    // Pieces are appended, hence a fresh list for each row.
    EXPECT_EQ(SplitString(c.text, "\\n", lines), c.expected) << c.text;
  }
}

TEST(SplitStringTest, AppendsAndReturnsTheSameList) {
  Lines lines = {"kept"};
  Lines& result = SplitString("x\\ny", "\\n", lines);
  // Comparing addresses shows that the returned reference is the caller's own list, not a copy.
  EXPECT_EQ(&result, &lines);
  EXPECT_EQ(lines, (Lines{"kept", "x", "y"}));
}

TEST(SplitStringTest, OtherSeparators) {
  Lines lines;
  EXPECT_EQ(SplitString("a,b,,c", ",", lines), (Lines{"a", "b", "", "c"}));
  Lines empty_separator;
  // An empty separator never matches, so the text comes back as one piece.
  EXPECT_EQ(SplitString("a\\nb", "", empty_separator), (Lines{"a\\nb"}));
  Lines overlapping;
  // Matching runs left to right without overlap: the match at 0 leaves an empty piece, and the
  // search resumes at 2 with one a left.
  EXPECT_EQ(SplitString("aaa", "aa", overlapping), (Lines{"", "a"}));
}

}  // namespace
}  // namespace kel
