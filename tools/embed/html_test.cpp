/*
 * Table-driven checks of inline_scripts, covering letter case, src detection through quoted and
 * prefixed attributes, comments, look-alike tags, empty and unterminated scripts, and several
 * scripts on one page.
 */
#include "tools/embed/html.h"

#include <gtest/gtest.h>

using korvane::embed::inline_scripts;
using V = std::vector<std::string_view>;

TEST(InlineScripts, Table) {
  struct Case {
    const char* html;
    V scripts;
  } cases[] = {
      {"<script>a()</script>", {"a()"}},
      {"<SCRIPT type=\"text/javascript\">\n  a();\n</SCRIPT>", {"\n  a();\n"}},
      {"<script type=\"module\" src=\"/assets/main.js\"></script>", {}},
      {"<script SRC=x.js></script><script>b</script>", {"b"}},
      {"<script data-x='src=\"y\" >'>c</script>", {"c"}},
      {"<script data-src=\"z\">d</script>", {"d"}},
      {"<!-- <script>no</script> --><script>e</script>", {"e"}},
      {"<scripts>no</scripts><script>f</script>", {"f"}},
      {"<script></script>", {""}},
      {"<script>unterminated", {}},
      {"<script>g</script >", {"g"}},
      {"<script defer>h</script><p>x</p><script>i</script>", {"h", "i"}},
  };
  // Streaming c.html names the input of any case that fails.
  for (const auto& c : cases) EXPECT_EQ(inline_scripts(c.html), c.scripts) << c.html;
}
