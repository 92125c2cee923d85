/*
 * Runs one table of inputs through both the returning and the appending HTML escaper, expecting
 * the same text from each.
 */
#include "route/html.h"

#include <gtest/gtest.h>

#include <string>

namespace tovrin {
namespace {

TEST(Html, EscapesTheFiveCharactersAndKeepsEveryOtherByte) {
  const struct {
    // The length 9 takes in the literal's closing NUL after its eight bytes, so a zero byte must
    // pass through too.
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"plain name.txt", "plain name.txt"},
      {"&", "&amp;"},
      {"<a>", "&lt;a&gt;"},
      {"\"q\" 'a'", "&#34;q&#34; &#39;a&#39;"},
      {"&&x&&", "&amp;&amp;x&amp;&amp;"},
      {std::string("caf\xc3\xa9 \x01\x7f", 9), std::string("caf\xc3\xa9 \x01\x7f", 9)},
      {"end<", "end&lt;"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(htmlEscape(c.in), c.out) << c.in;
    // Appended after what the buffer already holds.
    std::string buf = "<a>";
    // The "<a>" already there must stay unescaped.
    appendHtmlEscaped(buf, c.in);
    EXPECT_EQ(buf, "<a>" + c.out) << c.in;
  }
}

}  // namespace
}  // namespace tovrin
