/*
 * Checks the query and form parsers on small literal inputs, plus one set of bodies held in a
 * temporary file. The multipart tests share the boundary in kType and build their input with
 * part(), which leaves the closing delimiter to the caller. Field ranges are compared with the
 * original body string, which shows that offsets count from the start of the whole body.
 */
#include "platform/web/form.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "platform/web/spool.h"

namespace platform::web {
namespace {

// The cases cover an empty pair between two '&', which is skipped, a name without '=', which gets
// a blank value, and escapes that are broken or cut off, which come back unchanged.
TEST(WebQuery, ArgumentsKeepTheirOrderAndBlankValues) {
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, std::string>> items;
  } cases[] = {
      {"", {}},
      {"t=json", {{"t", "json"}}},
      {"x=1&y=&x=2", {{"x", "1"}, {"y", ""}, {"x", "2"}}},
      {"flag&&b=%41+%2B", {{"flag", ""}, {"b", "A +"}}},
      {"a=%zz%4&b=%", {{"a", "%zz%4"}, {"b", "%"}}},
      {"n%3D1=v=w", {{"n=1", "v=w"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(parse_query(c.query).items, c.items);
  }
  Args a = parse_query("x=1&y=&x=2");
  EXPECT_EQ(*a.get("x"), "1");
  EXPECT_EQ(a.get_all("x"), (std::vector<std::string>{"1", "2"}));
  // A blank value still counts as present, unlike "z", for which get returns null.
  EXPECT_TRUE(a.contains("y"));
  EXPECT_EQ(a.get("z"), nullptr);
}

// A ';' or an escaped quote inside quotes must not end a value, even in a parameter that is only
// passed over. An empty file name is "" and not nullopt, which is what makes such a part a file.
TEST(WebForm, HeaderParameters) {
  struct Case {
    std::string header, name;
    std::optional<std::string> value;
  } cases[] = {
      {"form-data; name=\"a\"; filename=\"b.txt\"", "filename", "b.txt"},
      {"form-data; NAME=a", "name", "a"},
      {"form-data; name=\"semi;colon\"; filename=x", "filename", "x"},
      {"form-data; name=\"q\\\"uote\"", "name", "q\"uote"},
      {"multipart/form-data; boundary=  abc ", "boundary", "abc"},
      {"form-data; filename=\"\"", "filename", ""},
      {"form-data; name=\"a\"", "filename", std::nullopt},
      {"form-data; name=\"unterminated", "name", "unterminated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(header_parameter(c.header, c.name), c.value);
  }
}

const std::string kType = "multipart/form-data; boundary=XyZ";

// `extra` holds whole header lines, each with its own line end. The line end after the content is
// the start of the next delimiter, so the result is complete only when another part or "--XyZ--"
// follows.
std::string part(std::string_view disposition, std::string_view content,
                 std::string_view extra = {}) {
  return "--XyZ\r\nContent-Disposition: form-data; " + std::string(disposition) + "\r\n" +
         std::string(extra) + "\r\n" + std::string(content) + "\r\n";
}

// The file's content holds a near miss of the delimiter, with one dash too few, and a blank line
// of its own. Neither may end the part or its header early. The last part has blanks after its
// boundary and no header, so it is parsed but dropped, leaving three fields.
TEST(WebForm, MultipartFieldsAreTextOrRangesOfTheBody) {
  std::string body = "preamble\r\n" + part("name=\"t\"", "upload") +
                     part("name=\"file\"; filename=\"a b.bin\"", "\r\n-XyZ--not\r\n\r\nbin",
                          "Content-Type: application/x-thing\r\n") +
                     part("name=\"empty\"", "") +
                     "--XyZ  \t\r\n\r\nno header\r\n--XyZ--\r\nepilogue";
  BodyFile file{Bytes(body)};
  Form f = parse_form_body(file, kType);
  ASSERT_EQ(f.fields.size(), 3u);
  EXPECT_EQ(f.get("t")->value, "upload");
  EXPECT_FALSE(f.get("t")->is_file());
  const FormField* bin = f.get("file");
  ASSERT_TRUE(bin->is_file());
  EXPECT_EQ(*bin->filename, "a b.bin");
  EXPECT_EQ(bin->content_type, "application/x-thing");
  EXPECT_FALSE(bin->value.has_value());
  EXPECT_EQ(body.substr(bin->offset, bin->length), "\r\n-XyZ--not\r\n\r\nbin");
  EXPECT_EQ(f.get("empty")->value, "");
  EXPECT_EQ(f.get("empty")->length, 0u);
}

TEST(WebForm, ADelimiterAcrossTheScanWindowIsFoundInAFile) {
  // The scan for a part's end reads 256 KiB windows from the part's start:
  // these contents put the delimiter across, at and just before that edge.
  for (size_t shift : {0, 1, 3, 6, 7, 8}) {
    SCOPED_TRACE(shift);
    std::string head =
        "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"x\"\r\n\r\n";
    // The 7-byte delimiter starts 262144 - shift bytes into the content. At shift 0 it lies just
    // past the first window, at 1 to 6 it is split by the edge, at 7 it ends exactly there and at
    // 8 one byte earlier. The second window starts at 262138, which is where shift 6 puts the
    // delimiter.
    std::string content(256 * 1024 - shift, 'a');
    std::string body = head + content + "\r\n--XyZ\r\n" +
                       "Content-Disposition: form-data; name=\"g\"\r\n\r\ng\r\n--XyZ--\r\n";
    int fd = anonymous_temp_file_maker()();
    ASSERT_EQ(::write(fd, body.data(), body.size()), static_cast<ssize_t>(body.size()));
    BodyFile file(fd, body.size());
    Form f = parse_form_body(file, kType);
    ASSERT_EQ(f.fields.size(), 2u);
    EXPECT_EQ(f.fields[0].offset, head.size());
    EXPECT_EQ(f.fields[0].length, content.size());
    EXPECT_EQ(f.get("g")->value, "g");
  }
}

// Each case stops at a different check or in a different way. The 50 bytes of "cut part" end after
// the first byte of the blank line, so the end of the header is never found. In "no closing
// delimiter" the header is whole, but the search for the end of the content fails.
TEST(WebForm, BrokenMultipartBodiesAreRefused) {
  std::string good = part("name=\"a\"", "1") + "--XyZ--\r\n";
  struct Case {
    std::string name, type, body;
  } cases[] = {
      {"no boundary", "multipart/form-data", good},
      {"empty boundary", "multipart/form-data; boundary=\"\"", good},
      {"boundary absent from body", kType, "just text"},
      {"cut part", kType, part("name=\"a\"", "1").substr(0, 50)},
      {"no closing delimiter", kType, part("name=\"a\"", "1")},
      {"cut header", kType, "--XyZ\r\nContent-Disposition: form-data; name=\"a\""},
      {"no disposition", kType, "--XyZ\r\nContent-Type: text/plain\r\n\r\n1\r\n--XyZ--"},
      {"not form-data", kType,
       "--XyZ\r\nContent-Disposition: attachment; name=a\r\n\r\n1\r\n--XyZ--"},
      {"boundary line cut", kType, "--XyZjunk"},
      {"header too long", kType,
       "--XyZ\r\nContent-Disposition: form-data; name=\"" + std::string(20000, 'n') +
           "\"\r\n\r\n1\r\n--XyZ--"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BodyFile file{Bytes(c.body)};
    EXPECT_THROW(parse_form_body(file, c.type), FormError);
  }
}

// The type is matched without regard to case and without its parameters. The last pair has no '='
// and still becomes a field, with a blank value.
TEST(WebForm, UrlencodedBodies) {
  BodyFile file{Bytes(std::string("name=a+b&when_done=.&x"))};
  EXPECT_TRUE(is_form_content_type("Application/X-WWW-Form-Urlencoded; charset=utf-8"));
  EXPECT_FALSE(is_form_content_type("text/plain"));
  Form f = parse_form_body(file, "application/x-www-form-urlencoded");
  ASSERT_EQ(f.fields.size(), 3u);
  EXPECT_EQ(f.get("name")->value, "a b");
  EXPECT_EQ(f.get("when_done")->value, ".");
  EXPECT_EQ(f.get("x")->value, "");
}

}  // namespace
}  // namespace platform::web
