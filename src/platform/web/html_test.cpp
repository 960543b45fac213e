/*
 * Checks the HTML builders mostly by comparing exact output strings. Where there are two ways to
 * the same result, the tests run both and compare them: Writer against Node, and the template
 * renderer of this code against the mustache library. Escaping is tried through elements,
 * attributes and all three variable forms of a template, and ValueError is expected for bad names,
 * content in void elements, late attributes and unclosed sections.
 */
#include "platform/web/html.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>

#include "platform/base/error.h"
#include "platform/web/embedded.h"

namespace embedded {
std::span<const platform::web::EmbeddedFile> web_test_templates();
}

namespace platform::web::html {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

TEST(Html, TextAndAttributesAreAlwaysEscaped) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"a & b", "a &amp; b"},
      {"<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"},
      {"\" onmouseover=\"x", "&quot; onmouseover=&quot;x"},
      {"it's", "it&#x27;s"},
      {"&amp;", "&amp;amp;"},
      {"caf\xc3\xa9 \xe2\x98\x83", "caf\xc3\xa9 \xe2\x98\x83"},
  };
  // Every input goes through element text, an attribute value and a template. "&amp;" must become
  // "&amp;amp;", because input is taken as text even when it looks escaped, and the UTF-8 bytes
  // must come through unchanged.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Node("p").text(c.in).str(), "<p>" + c.out + "</p>");
    EXPECT_EQ(Node("a").attr("href", c.in).str(), "<a href=\"" + c.out + "\"></a>");
    Slots s;
    s.set("title", c.in).set("heading", c.in);
    // Both the plain and the raw slot of the template escape text.
    std::string page = Template("{{title}}|{{{heading}}}|{{&heading}}").render(s).str();
    EXPECT_EQ(page, c.out + "|" + c.out + "|" + c.out);
  }
}

// Text is scanned a word at a time: each character that needs an entity is
// found at every offset of a word and in the tail after the last one.
TEST(Html, EscapesAtEveryOffsetOfAWord) {
  const std::pair<char, std::string> specials[] = {
      {'&', "&amp;"}, {'<', "&lt;"}, {'>', "&gt;"}, {'"', "&quot;"}, {'\'', "&#x27;"}};
  for (const auto& [c, entity] : specials) {
    // The input is always 19 bytes, two 8-byte words and a tail of three, so offsets 0 to 15 fall
    // in a word and 16 to 18 in the tail. The letters on both sides would reveal a run that was
    // lost or copied twice.
    for (size_t at = 0; at < 19; ++at) {
      SCOPED_TRACE(entity + " at " + std::to_string(at));
      const std::string in = std::string(at, 'a') + c + std::string(18 - at, 'b');
      EXPECT_EQ(text(in).str(), std::string(at, 'a') + entity + std::string(18 - at, 'b'));
    }
  }
}

TEST(Html, NodesNestAndRefuseBadNames) {
  Node list("ul");
  // The second value must replace the first, not add another attribute.
  list.attr("class", "a").attr("class", "b");
  list.add(Node("li").text("one")).add(Node("li").add(Node("br")).text("two"));
  EXPECT_EQ(list.str(), "<ul class=\"b\"><li>one</li><li><br>two</li></ul>");
  EXPECT_THROW(Node("scr ipt"), ValueError);
  EXPECT_THROW(Node("div").attr("onclick=x", "y"), ValueError);
  EXPECT_THROW(Node("").str(), ValueError);
  EXPECT_THROW(Node("img").text("x"), ValueError);
  EXPECT_THROW(Template("{{#open}}never closed"), ValueError);
}

TEST(Html, AWriterWritesWhatNodesMake) {
  // This local hides the function text(), so the calls below are spelled html::text.
  const std::string text = "<a & 'b'>";
  // Longer than the writer gathers into one append.
  const std::string long_value(300, 'v');
  Node form("form");
  form.attr("action", "/x?a=1&b=\"2\"").attr("method", "post");
  form.add(Node("input").attr("type", "hidden").attr("value", text).attr("title", long_value));
  form.add(Node("label").text(text).add(Node("br"))).add(Markup(html::text("raw")));
  Node row("tr");
  row.add(Node("td").attr("class", "c").add(form)).add(Node("td"));

  // Starting with some content shows that the writer appends to the string and does not clear it.
  std::string out = "before:";
  Writer w(out);
  w.start("tr").start("td").attr("class", "c");
  w.start("form").attr("action", "/x?a=1&b=\"2\"").attr("method", "post");
  // The three values cover the short plain path, the escaping path and one too long to be
  // gathered.
  w.start("input").attr("type", "hidden").attr("value", text).attr("title", long_value);
  w.end("input");
  w.start("label").text(text).start("br").end("br").end("label").add(html::text("raw"));
  w.end("form").end("td").start("td").end("td").end("tr");
  EXPECT_EQ(out, "before:" + row.str());

  std::string bad;
  Writer b(bad);
  // The name is refused before anything is written, so the same writer can be used for the next
  // check.
  EXPECT_THROW(b.start("scr ipt"), ValueError);
  EXPECT_THROW(b.start("p").text("x").attr("class", "late"), ValueError);
  // A new Writer for each of these, because the state of open start tags and void elements lives
  // in the writer, not in the string.
  EXPECT_THROW(Writer(bad).start("img").text("x"), ValueError);
  EXPECT_THROW(Writer(bad).start("div").attr("onclick=x", "y"), ValueError);
}

TEST(Html, AnEmbeddedTemplateWithASlotList) {
  auto files = embedded::web_test_templates();
  ASSERT_EQ(files.size(), 1u);
  Template page(files[0].data);
  auto row = [](std::string name) {
    Slots r;
    // The same name is used as a text slot and inside built markup: the first is escaped at
    // rendering, the second was escaped by Node and must not be escaped again.
    r.set("name", name).set("link", Node("a").attr("href", "/x?" + name).text(name).markup());
    return r;
  };
  Slots s;
  s.set("title", "<dir>").set("heading", Node("em").text("a&b").markup());
  s.list("rows", {row("one"), row("<two>")}).flag("footer", true);
  std::string out = page.render(s).str();
  EXPECT_THAT(out, HasSubstr("<title>&lt;dir&gt;</title>"));
  EXPECT_THAT(out, HasSubstr("<h1 title=\"&lt;dir&gt;\"><em>a&amp;b</em></h1>"));
  // The rows follow each other with single line ends, so the lines that hold only section tags
  // must have left nothing behind.
  EXPECT_THAT(out, HasSubstr("<tr><td>one</td><td><a href=\"/x?one\">one</a></td></tr>\n"
                             "<tr><td>&lt;two&gt;</td><td><a href=\"/x?&lt;two&gt;\">&lt;two&gt;"
                             "</a></td></tr>\n</table><p>footer</p>"));
  EXPECT_THAT(out, Not(HasSubstr("empty")));

  Slots none;
  // An empty list must bring out the inverted section. "footer" is not set at all, and the
  // expected "</table></body>" shows that a missing flag hides its section.
  none.set("title", "t").set("heading", Markup()).list("rows", {});
  out = page.render(none).str();
  EXPECT_THAT(out, HasSubstr("<tr><th>Name</th><th>Link</th></tr>\n"
                             "<tr><td colspan=\"2\">This directory is empty.</td></tr>\n</table>"
                             "</body>"));
}

// Templates render from their own parsed form; a partial tag (here one that
// names nothing) sends a template down the mustache library's path instead.
// Both must give the same text, blank-line rules included.
TEST(Html, ParsedTemplatesRenderAsTheMustacheLibrary) {
  auto row = [](std::string name, std::vector<Slots> inner) {
    Slots r;
    r.set("name", name).list("inner", std::move(inner));
    return r;
  };
  // The leaf has no "title" of its own, so {{title}} inside the inner list has to be found in the
  // outermost slots.
  Slots leaf;
  leaf.set("name", "leaf<");
  Slots s;
  s.set("title", "a<&>b").set("empty", "").set("mark", Node("em").text("m").markup());
  s.flag("on", true).flag("off", false).list("none", {});
  // The first row has one inner element and the second none, so both {{#inner}} and {{^inner}} get
  // shown. The third template gives "a&lt;&amp;&gt;b/one[leaf&lt;-a&lt;&amp;&gt;b];" and then
  // "a&lt;&amp;&gt;b/two&#x27;[-];".
  s.list("rows", {row("one", {leaf}), row("two'", {})});
  // Between them these cover section tags alone on a line, blanks around them, the three line
  // ends, empty, missing and false values, notes, flags and lists used as variables, and braces
  // that form no tag.
  const char* templates[] = {
      "a\n{{#rows}}\n  {{name}}\n{{/rows}}\nb\n",
      "{{^none}}\nnothing\n{{/none}}\n{{^rows}}\nhidden\n{{/rows}}\nend",
      "{{#rows}}{{title}}/{{name}}[{{#inner}}{{name}}-{{title}}{{/inner}}{{^inner}}-{{/inner}}];"
      "{{/rows}}",
      "{{#on}}on{{/on}}{{#off}}off{{/off}}{{^off}}not off{{/off}}{{#empty}}e{{/empty}}"
      "{{#title}}t{{/title}}{{#missing}}m{{/missing}}{{^missing}}!m{{/missing}}{{missing}}",
      "a\r\n{{#on}}\r\n x\r{{/on}}\r\n\t {{#off}}\n{{/off}}  \ny\r",
      "{{! a note }}\n{{{mark}}}{{&mark}}{{mark}}{{ title }}{{{ title }}}{{on}}{{rows}}\n",
      "  {{#rows}}  \n\t{{#inner}}\n{{name}}\n\t{{/inner}}\n  {{/rows}}  ",
      "{x} { {{title}} }}",
  };
  for (const char* t : templates) {
    SCOPED_TRACE(t);
    // parse_parts returns false at the '>' tag, which sends only the right-hand template to the
    // library; the tag itself adds no text, so the outputs can be compared directly.
    EXPECT_EQ(Template(t).render(s).str(), Template(std::string("{{>x}}") + t).render(s).str());
  }
}

// The brief text appears in both title and heading and the detail in the paragraph, each with
// characters that have to be escaped.
TEST(Html, TheErrorPage) {
  EXPECT_EQ(error_page(404, "Not <Found>", "No \"such\" child").str(),
            "<!DOCTYPE html>\n<html><head><title>404 - Not &lt;Found&gt;</title></head>"
            "<body><h1>Not &lt;Found&gt;</h1><p>No &quot;such&quot; child</p></body></html>");
}

}  // namespace
}  // namespace platform::web::html
