/*
 * Checks descriptions, outputs and the writer thread, mostly against real files in a temporary
 * directory. Parsing is compared down to the exact wording of the refusals, so a changed message
 * needs a changed test. The rotation tests call RotatingFile directly, where sizes can be counted
 * by hand. The threaded tests rely on close(), flush() or destruction to wait for the writer,
 * since write() may return before the line is out.
 */
#include "platform/structlog/destination.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <sstream>
#include <thread>

#include "platform/structlog/action.h"
#include "platform/testing/temp_dir.h"

namespace platform::structlog {
namespace {

namespace fs = std::filesystem;
using namespace platform::literals;

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty entry, so the size of the result is the number of lines written.
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  return lines;
}

TEST(DestinationDescription, Parses) {
  DestinationDescription d = parse_destination_description("file:/var/log/quarn/log.json");
  EXPECT_FALSE(d.to_stdout);
  EXPECT_EQ(d.path, fs::path("/var/log/quarn/log.json"));
  EXPECT_EQ(d.rotate_length, 1073741824);
  EXPECT_EQ(d.max_rotated_files, 10);

  d = parse_destination_description("file:-");
  EXPECT_TRUE(d.to_stdout);
  EXPECT_TRUE(d.path.empty());

  // The unknown option other=y is passed over without an error.
  d = parse_destination_description("file:rel/x.log,rotate_length=100,max_rotated_files=3,other=y");
  EXPECT_EQ(d.path, fs::path("rel/x.log"));
  EXPECT_EQ(d.rotate_length, 100);
  EXPECT_EQ(d.max_rotated_files, 3);
  EXPECT_FALSE(d.routine);
  EXPECT_TRUE(parse_destination_description("file:x,routine=yes").routine);
  EXPECT_FALSE(parse_destination_description("file:x,routine=no").routine);

  // The path may hold colons; only the first one separates the kind.
  EXPECT_EQ(parse_destination_description("file:/a:b").path, fs::path("/a:b"));
}

TEST(DestinationDescription, Refuses) {
  // The order of checks shows here: rotate_length=1@ is refused for its @ before the number is
  // looked at, and "File" fails because kinds are case-sensitive. The 20-digit count does not fit
  // in 64 bits and gets the same message as text that is no number.
  const std::pair<const char*, const char*> cases[] = {
      {"/var/log/x",
       "A destination description must have the form <kind>:<args>, not '/var/log/x'"},
      {"tcp:localhost:1234", "Unknown destination description: tcp:localhost:1234"},
      {"File:/x", "Unknown destination description: File:/x"},
      {"file:/x@y", "Unsupported escape character (@) in destination text ('/x@y')."},
      {"file:/x,rotate_length=1@",
       "Unsupported escape character (@) in destination text ('/x,rotate_length=1@')."},
      {"file:/x,rotate_length",
       "Destination option 'rotate_length' must have the form <name>=<value>"},
      {"file:/x,rotate_length=ten",
       "rotate_length must be a non-negative decimal integer, not 'ten'"},
      {"file:/x,max_rotated_files=-1",
       "max_rotated_files must be a non-negative decimal integer, not '-1'"},
      {"file:/x,rotate_length=99999999999999999999",
       "rotate_length must be a non-negative decimal integer, not '99999999999999999999'"},
      {"file:/x,routine=1", "routine must be yes or no, not '1'"},
      {"file:", "A file destination needs a path, or - for standard output"},
      {"file:,rotate_length=1", "A file destination needs a path, or - for standard output"},
  };
  for (auto [text, message] : cases) {
    try {
      parse_destination_description(text);
      // Reached only when nothing was thrown; it records the failure and lets the other cases run.
      ADD_FAILURE() << text;
    } catch (const DestinationError& e) {
      EXPECT_EQ(std::string(e.what()), message) << text;
    }
  }
}

TEST(DestinationOptions, RepeatedOptionAddsEachAndHelpIsExact) {
  std::vector<DestinationDescription> ds;
  opt_eliot_destination(ds, "file:/a");
  opt_eliot_destination(ds, "file:-");
  ASSERT_EQ(ds.size(), 2u);
  EXPECT_EQ(ds[0].path, fs::path("/a"));
  EXPECT_TRUE(ds[1].to_stdout);
  EXPECT_THROW(opt_eliot_destination(ds, "bogus"), DestinationError);
  EXPECT_EQ(ds.size(), 2u);

  std::ostringstream out;
  opt_help_eliot_destinations(out);
  EXPECT_EQ(out.str(),
            "Available destinations:\n"
            "\tfile:<path>[,rotate_length=<bytes>][,max_rotated_files=<count>]\n"
            "\tSensible defaults are supplied for rotate_length and max_rotated_files\n"
            "\tif they are not given.\n");
}

TEST(RotatingFile, RotatesAtLengthAndKeepsAtMostMax) {
  testing::TempDir dir;
  fs::path path = dir / "deep/er/log.json";  // parent directories are created
  {
    RotatingFile f(path, 100, 3);
    // Each line is 40 bytes: the file rotates once it holds 120 (>= 100).
    for (int i = 0; i < 20; ++i) {
      std::string line(39, static_cast<char>('a' + i));
      line += '\n';
      f.write_line(line);
      f.flush();
    }
  }
  // 20 lines, 3 per file: the current file holds the last 2, the three
  // renamed ones the 9 before them, and older ones are gone.
  EXPECT_EQ(lines_of(testing::read_file(path)).size(), 2u);
  for (int i = 1; i <= 3; ++i) {
    fs::path p = path;
    p += "." + std::to_string(i);
    auto lines = lines_of(testing::read_file(p));
    ASSERT_EQ(lines.size(), 3u) << p;
    // ".1" is the newest renamed file.
    EXPECT_EQ(lines[0][0], static_cast<char>('a' + 20 - 2 - 3 * i));
  }
  fs::path p4 = path;
  p4 += ".4";
  EXPECT_FALSE(fs::exists(p4));
}

TEST(RotatingFile, AppendsToAnExistingFileAndCountsItsSize) {
  testing::TempDir dir;
  fs::path path = dir / "log";
  testing::write_file(path, std::string(150, 'x') + "\n");
  {
    // The 151 bytes already there are past the limit of 100, so the first line rotates the file
    // before being written.
    RotatingFile f(path, 100, 2);
    f.write_line("new\n");
    f.flush();
  }
  fs::path p1 = path;
  p1 += ".1";
  EXPECT_EQ(testing::read_file(p1), std::string(150, 'x') + "\n");
  EXPECT_EQ(testing::read_file(path), "new\n");
}

TEST(RotatingFile, UnopenableFileIsAnOSError) {
  testing::TempDir dir;
  testing::write_file(dir / "file", "");
  // The parent path names a regular file, so the directory cannot be created and the constructor
  // throws.
  EXPECT_THROW(RotatingFile(dir / "file" / "log", 100, 1), OSError);
}

TEST(ThreadedDestination, WritesOneJsonObjectPerLineInOrder) {
  testing::TempDir dir;
  DestinationDescription d = parse_destination_description("file:" + (dir / "log").string());
  auto dest = open_destination(d);
  Logger logger;
  logger.add_destination(dest);
  // Two producer threads; each one's messages keep their order.
  auto produce = [&](int who) {
    for (int i = 0; i < 500; ++i)
      log_message("test:m", {{"who", who}, {"i", i}, {"raw", "\xff"_b}}, nullptr, &logger);
  };
  std::thread t1(produce, 1), t2(produce, 2);
  t1.join();
  t2.join();
  // Joins the writer, so that every queued line is in the file before it is read.
  dest->close();
  auto lines = lines_of(testing::read_file(dir / "log"));
  ASSERT_EQ(lines.size(), 1000u);
  // Indexed by producer number, 1 or 2; slot 0 stays unused. The two may interleave freely, but
  // each one's i has to run 0, 1, 2 and on.
  int next[3] = {0, 0, 0};
  for (const auto& l : lines) {
    Json m = loads(l);
    EXPECT_EQ(m["message_type"], "test:m");
    EXPECT_EQ(m["raw"], "\\xff");  // lenient form of the byte
    int who = m["who"].get<int>();
    EXPECT_EQ(m["i"].get<int>(), next[who]++);
  }
  // After close, messages are dropped rather than written.
  log_message("test:late", {}, nullptr, &logger);
  // A second close() finds the thread already joined and returns.
  dest->close();
  EXPECT_EQ(lines_of(testing::read_file(dir / "log")).size(), 1000u);
}

// An output whose writes wait until the test opens a gate.
class GatedOutput : public Output {
 public:
  // Both pointers refer to the test's own variables, which have to outlive the destination that
  // uses them.
  GatedOutput(std::atomic<bool>* open, std::atomic<int>* lines) : open_(open), lines_(lines) {}
  void write_line(std::string_view) override {
    while (!open_->load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++*lines_;
  }

 private:
  std::atomic<bool>* open_;
  std::atomic<int>* lines_;
};

TEST(ThreadedDestination, WriteOnlyQueuesAndFlushWaits) {
  std::atomic<bool> open{false};
  std::atomic<int> lines{0};
  ThreadedDestination dest(std::make_unique<GatedOutput>(&open, &lines));
  auto m = std::make_shared<const Json>(Json{{"a", 1}});
  // The writer is stuck in its output, yet every write returns.
  for (int i = 0; i < 50; ++i) dest.write(m);
  // No line can be counted while the gate is shut, however far the writer has come.
  EXPECT_EQ(lines.load(), 0);
  // The gate has to open before flush(), which would otherwise wait without end.
  open = true;
  dest.flush();
  EXPECT_EQ(lines.load(), 50);
  for (int i = 0; i < 10; ++i) dest.write(m);
  dest.close();  // finishes what it holds
  EXPECT_EQ(lines.load(), 60);
}

TEST(FdOutput, WritesToTheDescriptor) {
  testing::TempDir dir;
  int fd = ::open((dir / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  {
    // The inner scope matters: the destructor writes the queued line and joins the thread, and
    // FdOutput leaves the descriptor open, so the test closes it only afterwards.
    ThreadedDestination dest(std::make_unique<FdOutput>(fd));
    dest.write(std::make_shared<const Json>(Json{{"k", "\xc3\xa9"}}));
  }
  ::close(fd);
  // The two bytes c3 a9 are the UTF-8 form of U+00E9, which is written as an ASCII escape.
  EXPECT_EQ(testing::read_file(dir / "out"), "{\"k\": \"\\u00e9\"}\n");
}

}  // namespace
}  // namespace platform::structlog
