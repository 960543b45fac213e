#include "orvanta/scripts/check_commands.h"

#include <openssl/rand.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <iostream>
#include <thread>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "orvanta/scripts/aliases.h"
#include "orvanta/scripts/cli_http.h"
#include "orvanta/scripts/command.h"
#include "orvanta/util/abbreviate.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/encodingutil.h"
#include "platform/structlog/utf8.h"

namespace orvanta::scripts {

using Json = platform::structlog::Json;
using Opts = platform::options::Options;

namespace {

// Bodies are read in pieces of up to this size: what the connection has
// already delivered, never waiting to fill a piece; large, since each read
// is a system call. Lines are split across them.
constexpr size_t kStreamPiece = 256 << 10;
// Room the line splitter keeps beside a piece for its pending line: many
// small pieces, or a whole large one, before that line moves to the front.
constexpr size_t kFirstBuffer = 64 << 10;

// A command's options with any number of locations (up to `max`).
class LocationOptions : public FileStoreOptions {
 public:
  explicit LocationOptions(size_t max) : max_(max) {}
  std::string synopsis() const override {
    if (fixed_synopsis()) return *fixed_synopsis();
    return usage_prefix() + "[options] [ALIAS:PATH]";
  }
  void parse_args(std::vector<std::string> args) override {
    if (args.size() > max_) throw UsageError("Wrong number of arguments.");
    locations_ = std::move(args);
  }
  // The locations given; an empty one (the default alias's directory) when
  // there are none.
  std::vector<std::string> locations() const {
    return locations_.empty() ? std::vector<std::string>{""} : locations_;
  }

 private:
  size_t max_;
  std::vector<std::string> locations_;
};

LocationOptions& as_locations(Opts& o) { return dynamic_cast<LocationOptions&>(o); }

// "<node>uri/<cap>", with "/<path>" for a path other than empty or "/".
std::string target_url(const FileStoreOptions& o, std::string_view where) {
  ResolvedPath r = get_alias(o.aliases(), where, DEFAULT_ALIAS);
  std::string url = o.node_url() + "uri/" + url_quote(std::get<std::string>(r.rootcap));
  if (!r.path.empty() && r.path != "/") url += "/" + escape_path(r.path);
  return url;
}

// "&verify=true", "&repair=true", "&add-lease=true" for the flags given.
std::string check_arguments(const Opts& o) {
  std::string s;
  if (o.flag("verify")) s += "&verify=true";
  if (o.flag("repair")) s += "&repair=true";
  if (o.flag("add-lease")) s += "&add-lease=true";
  return s;
}

const Json* member(const Json& j, std::initializer_list<const char*> keys) {
  const Json* at = &j;
  for (const char* k : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(k);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

// A value as the reports print it: text as it is, anything else as JSON.
std::string value_text(const Json* v) {
  if (!v) return "None";
  if (v->is_string()) return v->get<std::string>();
  return v->dump();
}

bool truthy(const Json* v) {
  if (!v || v->is_null()) return false;
  if (v->is_boolean()) return v->get<bool>();
  if (v->is_number()) return v->get<double>() != 0;
  if (v->is_string()) return !v->get_ref<const std::string&>().empty();
  if (v->is_array() || v->is_object()) return !v->empty();
  return true;
}

// "server %s, SI %s, shnum %r" for each entry of "list-corrupt-shares".
std::vector<std::string> corrupt_shares(const Json& results) {
  std::vector<std::string> out;
  const Json* list = member(results, {"results", "list-corrupt-shares"});
  if (!list || !list->is_array()) return out;
  for (const Json& share : *list) {
    if (!share.is_array() || share.size() != 3) continue;
    out.push_back("server " + value_text(&share[0]) + ", SI " + value_text(&share[1]) + ", shnum " +
                  value_text(&share[2]));
  }
  return out;
}

std::string printable(std::string_view s) { return util::quote_output(s, false); }

// An object's "path" (a list of names) joined with "/", "<root>" when empty.
std::string path_text(const Json& object) {
  const Json* path = member(object, {"path"});
  std::string joined;
  if (path && path->is_array()) {
    for (size_t i = 0; i < path->size(); ++i) {
      if (i) joined += "/";
      joined += value_text(&(*path)[i]);
    }
  }
  return joined.empty() ? "<root>" : joined;
}

bool is_node_line(const Json& object) {
  const Json* type = member(object, {"type"});
  return type && type->is_string() && (*type == "file" || *type == "directory");
}

// Runs a handler, printing a QuarnError to standard error with status 1.
WorkerHandler guarded(int (*handler)(LocationOptions&)) {
  return [handler](Opts& options) {
    LocationOptions& o = as_locations(options);
    try {
      return handler(o);
    } catch (const QuarnError& e) {
      e.display(o.err());
      return 1;
    }
  };
}

// --- check -----------------------------------------------------------------

void print_check(const LocationOptions& o, const Json& data) {
  std::ostream& out = o.out();
  auto corrupt = [&](const Json& results) {
    std::vector<std::string> lines = corrupt_shares(results);
    if (lines.empty()) return;
    out << " corrupt shares:\n";
    for (const auto& l : lines) out << "  " << printable(l) << "\n";
  };
  auto counts = [&](const Json& results) {
    out << " good-shares: " << value_text(member(results, {"results", "count-shares-good"}))
        << " (encoding is " << value_text(member(results, {"results", "count-shares-needed"}))
        << "-of-" << value_text(member(results, {"results", "count-shares-expected"})) << ")\n";
    out << " wrong-shares: " << value_text(member(results, {"results", "count-wrong-shares"}))
        << "\n";
  };
  if (o.flag("repair")) {
    // A literal file has no results before repair: it is healthy.
    const Json* pre = member(data, {"pre-repair-results"});
    bool healthy = !pre || truthy(member(*pre, {"results", "healthy"}));
    out << "Summary: " << (healthy ? "healthy" : "not healthy") << "\n";
    out << " storage index: " << printable(value_text(member(data, {"storage-index"}))) << "\n";
    if (pre) {
      counts(*pre);
      corrupt(*pre);
    }
    if (truthy(member(data, {"repair-attempted"})))
      out << (truthy(member(data, {"repair-successful"})) ? " repair successful\n"
                                                          : " repair failed\n");
    return;
  }
  const Json* summary = member(data, {"summary"});
  out << "Summary: " << printable(summary ? value_text(summary) : "Healthy (LIT)") << "\n";
  out << " storage index: " << printable(value_text(member(data, {"storage-index"}))) << "\n";
  bool have_counts = true;
  for (const char* k :
       {"count-shares-good", "count-shares-needed", "count-shares-expected", "count-wrong-shares"})
    have_counts = have_counts && member(data, {"results", k});
  if (have_counts) counts(data);
  corrupt(data);
}

int check(LocationOptions& o) {
  for (const std::string& where : o.locations()) {
    std::string url = target_url(o, where) + "?t=check&output=JSON" + check_arguments(o);
    HttpResponse resp = do_http("POST", url);
    if (resp.status() != 200) {
      o.err() << format_http_error("ERROR", resp) << "\n";
      return 1;
    }
    Bytes body = resp.read();
    if (o.flag("raw")) {
      o.out() << body.as_chars() << "\n";
      continue;
    }
    Json data;
    try {
      data = platform::structlog::loads(body);
    } catch (const Error& e) {
      throw QuarnError("ERROR: the node's check result is not JSON: " + e.message());
    }
    print_check(o, data);
  }
  return 0;
}

// --- streams ---------------------------------------------------------------

// Standard output gathered into large writes. Flushed before anything goes
// to standard error, so that the two keep their order.
class OutputBuffer {
 public:
  explicit OutputBuffer(std::ostream& out) : out_(out) {}
  ~OutputBuffer() { flush(); }
  std::string& text() { return text_; }
  void written() {
    if (text_.size() >= kOutputBlock) flush();
  }
  void flush() {
    if (text_.empty()) return;
    if (&out_ == &std::cout)
      write_stdout();
    else
      out_.write(text_.data(), static_cast<std::streamsize>(text_.size()));
    text_.clear();
  }

 private:
  static constexpr size_t kOutputBlock = 64 << 10;

  // Standard output takes the block in one write of its descriptor, after
  // what its stream holds: the C library would cut a large block in three.
  void write_stdout() {
    out_.flush();
    for (size_t done = 0; done < text_.size();) {
      const ssize_t n = ::write(STDOUT_FILENO, text_.data() + done, text_.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        out_.setstate(std::ios::badbit);
        return;
      }
      done += static_cast<size_t>(n);
    }
  }

  std::ostream& out_;
  std::string text_;
};

// Reads a streamed answer: raw pieces to standard output, or lines to a
// handler until a line beginning with "ERROR:" starts the error report,
// which goes to standard error to its end. Returns whether a report began.
class StreamReader {
 public:
  StreamReader(const LocationOptions& o, std::function<void(std::string_view)> on_line,
               OutputBuffer* pending = nullptr)
      : o_(o), on_line_(std::move(on_line)), pending_(pending) {}

  bool read(HttpResponse& resp) {
    bool raw = o_.flag("raw");
    StreamLines lines;
    std::string piece(raw ? kStreamPiece : 0, '\0');
    for (;;) {
      size_t n = 0;
      if (raw) {
        n = resp.read_into(piece.data(), piece.size());
        o_.out().write(piece.data(), static_cast<std::streamsize>(n));
      } else {
        n = resp.read_into(lines.space(kStreamPiece), kStreamPiece);
        lines.commit(n, [this](std::string_view line) { handle(line); });
      }
      // What the piece completed is shown before the next read, which may
      // wait for the node.
      if (pending_) pending_->flush();
      o_.out().flush();
      if (n == 0) break;
    }
    return failed_;
  }

 private:
  void handle(std::string_view line) {
    if (!failed_ && line.starts_with("ERROR:")) failed_ = true;
    if (failed_) {
      if (pending_) pending_->flush();
      o_.err() << printable(line) << "\n";
      return;
    }
    on_line_(line);
  }

  const LocationOptions& o_;
  std::function<void(std::string_view)> on_line_;
  OutputBuffer* pending_;
  bool failed_ = false;
};

// POSTs a stream request; a status other than 200 or 302 prints the error.
std::optional<HttpResponse> start_stream(const LocationOptions& o, const std::string& url) {
  HttpResponse resp = do_http("POST", url);
  if (resp.status() != 200 && resp.status() != 302) {
    o.err() << format_http_error("ERROR", resp) << "\n";
    return std::nullopt;
  }
  return resp;
}

// --- deep-check ------------------------------------------------------------

class DeepCheckCounts {
 public:
  explicit DeepCheckCounts(const LocationOptions& o) : o_(o), repair_(o.flag("repair")) {}

  void line(std::string_view text) {
    Json object;
    try {
      object = platform::structlog::loads(text);
    } catch (const Error& e) {
      throw QuarnError("ERROR: a deep-check line is not JSON: " + e.message());
    }
    if (!is_node_line(object)) return;
    if (++objects_ % 100 == 0) o_.out() << objects_ << " objects checked..\n";
    if (repair_)
      repaired(object);
    else
      checked(object);
  }

  void summary() const {
    std::ostream& out = o_.out();
    out << "done: " << objects_ << " objects checked";
    if (!repair_) {
      out << ", " << healthy_ << " healthy, " << unhealthy_ << " unhealthy\n";
      return;
    }
    out << "\n pre-repair: " << healthy_ << " healthy, " << unhealthy_ << " unhealthy\n";
    out << " " << attempted_ << " repairs attempted, " << successful_ << " successful, "
        << attempted_ - successful_ << " failed\n";
    out << " post-repair: " << post_healthy_ << " healthy, " << post_unhealthy_ << " unhealthy\n";
  }

 private:
  void checked(const Json& object) {
    const Json empty = Json::object();
    const Json* found = member(object, {"check-results"});
    const Json& results = found ? *found : empty;
    ++(truthy(member(results, {"results", "healthy"})) ? healthy_ : unhealthy_);
    if (o_.flag("verbose")) {
      const Json* summary = member(results, {"summary"});
      o_.out() << printable(path_text(object)) << ": "
               << printable(summary ? value_text(summary) : "Healthy (LIT)") << "\n";
    }
    for (const auto& c : corrupt_shares(results)) o_.out() << " corrupt: " << printable(c) << "\n";
  }

  void repaired(const Json& object) {
    const Json empty = Json::object();
    const Json* found = member(object, {"check-and-repair-results"});
    const Json& crr = found ? *found : empty;
    const Json* si = member(crr, {"storage-index"});
    bool healthy = true;
    const Json* pre = member(crr, {"pre-repair-results"});
    if (truthy(si)) {
      healthy = truthy(member(crr, {"pre-repair-results", "results", "healthy"}));
      ++(healthy ? healthy_ : unhealthy_);
      bool after = truthy(member(crr, {"post-repair-results", "results", "healthy"}));
      ++(after ? post_healthy_ : post_unhealthy_);
    } else {
      ++healthy_;
      ++post_healthy_;
    }
    bool attempted = truthy(member(crr, {"repair-attempted"}));
    bool successful = attempted && truthy(member(crr, {"repair-successful"}));
    attempted_ += attempted;
    successful_ += successful;
    if (o_.flag("verbose"))
      o_.out() << printable(path_text(object)) << ": " << (healthy ? "healthy" : "not healthy")
               << "\n";
    if (pre)
      for (const auto& c : corrupt_shares(*pre)) o_.out() << " corrupt: " << printable(c) << "\n";
    if (attempted) o_.out() << (successful ? " repair successful\n" : " repair failed\n");
  }

  const LocationOptions& o_;
  bool repair_;
  size_t objects_ = 0, healthy_ = 0, unhealthy_ = 0;
  size_t post_healthy_ = 0, post_unhealthy_ = 0, attempted_ = 0, successful_ = 0;
};

int deep_check(LocationOptions& o) {
  int status = 0;
  for (const std::string& where : o.locations()) {
    auto resp = start_stream(o, target_url(o, where) + "?t=stream-deep-check" + check_arguments(o));
    if (!resp) return 1;
    DeepCheckCounts counts(o);
    StreamReader reader(o, [&](std::string_view line) { counts.line(line); });
    if (reader.read(*resp)) {
      // Any location whose stream failed fails the command.
      status = 1;
    } else if (!o.flag("raw")) {
      counts.summary();
    }
  }
  return status;
}

// --- manifest --------------------------------------------------------------

ManifestForm manifest_form(const LocationOptions& o) {
  if (o.flag("storage-index")) return ManifestForm::storage_index;
  if (o.flag("verify-cap")) return ManifestForm::verify_cap;
  if (o.flag("repair-cap")) return ManifestForm::repair_cap;
  return ManifestForm::paths;
}

int manifest(LocationOptions& o) {
  auto resp = start_stream(o, target_url(o, o.locations()[0]) + "?t=stream-manifest");
  if (!resp) return 1;
  const ManifestForm form = manifest_form(o);
  OutputBuffer out(o.out());
  std::string error;
  StreamReader reader(
      o,
      [&](std::string_view line) {
        if (manifest_entry(line, form, out.text(), error)) {
          out.written();
          return;
        }
        out.flush();
        o.err() << "ERROR could not decode/parse " << util::quote_output(line) << "\nERROR  "
                << error << "\n";
      },
      &out);
  return reader.read(*resp) ? 1 : 0;
}

// --- stats -----------------------------------------------------------------

std::string operation_handle() {
  unsigned char raw[16];
  if (RAND_bytes(raw, sizeof raw) != 1) throw RuntimeError("no random bytes");
  return to_text(util::b2a(BytesView(reinterpret_cast<const char*>(raw), sizeof raw)));
}

std::string right(std::string s, size_t width) {
  return s.size() >= width ? s : std::string(width - s.size(), ' ') + s;
}
std::string left(std::string s, size_t width) {
  return s.size() >= width ? s : s + std::string(width - s.size(), ' ');
}

int stats(LocationOptions& o) {
  std::string handle = operation_handle();
  std::string url = target_url(o, o.locations()[0]) + "?t=start-deep-stats&ophandle=" + handle;
  HttpResponse started = do_http("POST", url);
  if (started.status() != 200 && started.status() != 302) {
    o.err() << format_http_error("ERROR", started) << "\n";
    return 1;
  }
  PollClock clock = real_poll_clock();
  std::string poll_url =
      o.node_url() + "operations/" + handle + "?t=status&output=JSON&release-after-complete=true";
  Bytes body;
  bool failed = false;
  wait_for_operation(
      [&]() -> std::optional<Json> {
        HttpResponse resp = do_http("GET", poll_url);
        if (resp.status() != 200) {
          o.err() << format_http_error("ERROR", resp) << "\n";
          failed = true;
          return Json();
        }
        body = resp.read();
        Json data;
        try {
          data = platform::structlog::loads(body);
        } catch (const Error& e) {
          throw QuarnError("ERROR: the operation's status is not JSON: " + e.message());
        }
        if (!truthy(member(data, {"finished"}))) return std::nullopt;
        return data;
      },
      clock);
  if (failed) return 1;
  if (o.flag("raw")) {
    if (!util::is_printable_ascii(body)) {
      o.err() << "The JSON response contained unprintable characters:\n"
              << util::quote_output(body) << "\n";
      return 0;
    }
    o.out() << body.as_chars() << "\n";
    return 0;
  }
  o.out() << format_deep_stats(platform::structlog::loads(body));
  return 0;
}

}  // namespace

std::vector<std::string> StreamLines::feed(BytesView piece) {
  std::vector<std::string> lines;
  feed(piece, [&](std::string_view line) { lines.emplace_back(line); });
  return lines;
}

char* StreamLines::space(size_t n) {
  if (size_ - end_ < n) {
    // The pending line moves to the front; the buffer grows only when that
    // line (at most kMaxStreamLine) and the piece do not fit.
    if (begin_ > 0) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      scan_ -= begin_;
      begin_ = 0;
    }
    if (size_ - end_ < n) {
      // Room for a pending line beside the piece too, so that a reader
      // asking for whole pieces does not double the buffer at its second.
      const size_t size = std::max(end_ + n + kFirstBuffer, 2 * size_);
      std::unique_ptr<char[]> grown(new char[size]);
      if (end_ > 0) std::memcpy(grown.get(), buf_.get(), end_);
      buf_ = std::move(grown);
      size_ = size;
    }
  }
  return buf_.get() + end_;
}

void StreamLines::too_long() {
  throw QuarnError("ERROR: the node sent a line longer than " +
                   std::to_string(kMaxStreamLine >> 20) + " MiB");
}

namespace {

// The line's last bytes padded with blanks to a whole 64, which change none
// of what a survey finds: the bytes a survey reads at `at`.
const char* survey_block(const char* p, size_t n, size_t at, char (&last)[64]) {
  if (n - at >= 64) return p + at;
  std::memset(last, ' ', sizeof last);
  std::memcpy(last, p + at, n - at);
  return last;
}

#if defined(__x86_64__)
// Both passes keep the smallest and the largest byte, whether a backslash
// or a "'" was seen, and each 64 bytes' quote marks as bits.
__attribute__((target("avx2"))) void survey_avx2(const char* p, size_t n, uint64_t* marks,
                                                 bool& plain, bool& apostrophe) {
  const __m256i quote = _mm256_set1_epi8('"'), apos = _mm256_set1_epi8('\''),
                back = _mm256_set1_epi8('\\');
  __m256i low = _mm256_set1_epi8(-1), high = _mm256_setzero_si256();
  __m256i backs = _mm256_setzero_si256(), apostrophes = _mm256_setzero_si256();
  char last[64];
  for (size_t at = 0; at < n; at += 64) {
    const __m256i* v = reinterpret_cast<const __m256i*>(survey_block(p, n, at, last));
    const __m256i a = _mm256_loadu_si256(v), b = _mm256_loadu_si256(v + 1);
    low = _mm256_min_epu8(low, _mm256_min_epu8(a, b));
    high = _mm256_max_epu8(high, _mm256_max_epu8(a, b));
    backs = _mm256_or_si256(
        backs, _mm256_or_si256(_mm256_cmpeq_epi8(a, back), _mm256_cmpeq_epi8(b, back)));
    apostrophes = _mm256_or_si256(
        apostrophes, _mm256_or_si256(_mm256_cmpeq_epi8(a, apos), _mm256_cmpeq_epi8(b, apos)));
    const uint32_t qa = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(a, quote)));
    const uint32_t qb = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(b, quote)));
    marks[at / 64] = qa | static_cast<uint64_t>(qb) << 32;
  }
  // Plain: no byte below the blank, none above the tilde, no backslash.
  const __m256i odd =
      _mm256_or_si256(_mm256_or_si256(_mm256_subs_epu8(_mm256_set1_epi8(' '), low),
                                      _mm256_subs_epu8(high, _mm256_set1_epi8('~'))),
                      backs);
  plain = _mm256_testz_si256(odd, odd) != 0;
  apostrophe = _mm256_testz_si256(apostrophes, apostrophes) == 0;
}

void survey_sse2(const char* p, size_t n, uint64_t* marks, bool& plain, bool& apostrophe) {
  const __m128i quote = _mm_set1_epi8('"'), apos = _mm_set1_epi8('\''), back = _mm_set1_epi8('\\');
  __m128i low = _mm_set1_epi8(-1), high = _mm_setzero_si128();
  __m128i backs = _mm_setzero_si128(), apostrophes = _mm_setzero_si128();
  char last[64];
  for (size_t at = 0; at < n; at += 64) {
    const __m128i* v = reinterpret_cast<const __m128i*>(survey_block(p, n, at, last));
    uint64_t m = 0;
    for (int i = 0; i < 4; ++i) {
      const __m128i x = _mm_loadu_si128(v + i);
      low = _mm_min_epu8(low, x);
      high = _mm_max_epu8(high, x);
      backs = _mm_or_si128(backs, _mm_cmpeq_epi8(x, back));
      apostrophes = _mm_or_si128(apostrophes, _mm_cmpeq_epi8(x, apos));
      m |= static_cast<uint64_t>(static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, quote))))
           << (16 * i);
    }
    marks[at / 64] = m;
  }
  const __m128i odd = _mm_or_si128(
      _mm_or_si128(_mm_subs_epu8(_mm_set1_epi8(' '), low), _mm_subs_epu8(high, _mm_set1_epi8('~'))),
      backs);
  plain = _mm_movemask_epi8(_mm_cmpeq_epi8(odd, _mm_setzero_si128())) == 0xffff;
  apostrophe = _mm_movemask_epi8(apostrophes) != 0;
}
#else
void survey_bytes(const char* p, size_t n, uint64_t* marks, bool& plain, bool& apostrophe) {
  plain = true;
  apostrophe = false;
  std::fill_n(marks, (n + 63) / 64, 0);
  for (size_t at = 0; at < n; ++at) {
    const unsigned char c = static_cast<unsigned char>(p[at]);
    plain = plain && c >= ' ' && c <= '~' && c != '\\';
    apostrophe = apostrophe || c == '\'';
    if (c == '"') marks[at / 64] |= uint64_t{1} << (at % 64);
  }
}
#endif

}  // namespace

void LineSurvey::take(std::string_view line, Width width) {
  const size_t words = (line.size() + 63) / 64;
  if (marks_.size() < words + 1) marks_.resize(words + 1);
#if defined(__x86_64__)
  static const bool avx2 = __builtin_cpu_supports("avx2");
  if (avx2 && width == Width::widest)
    survey_avx2(line.data(), line.size(), marks_.data(), plain_, apostrophe_);
  else
    survey_sse2(line.data(), line.size(), marks_.data(), plain_, apostrophe_);
#else
  (void)width;
  survey_bytes(line.data(), line.size(), marks_.data(), plain_, apostrophe_);
#endif
  marks_[words] = 1;
}

namespace {

// Whether the n bytes hold only printable ASCII other than `odd`. One pass
// without early exit, which the compiler turns into wide compares.
bool plain_ascii(const char* p, size_t n, char odd) {
  unsigned char bad = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(p[i]);
    bad |= static_cast<unsigned char>(c - 0x20) > 0x5E;
    bad |= c == static_cast<unsigned char>(odd);
  }
  return bad == 0;
}

// The fields of a node line that the manifest prints, read straight from
// the text without building a JSON value. Only the form the node writes is
// read this way: one object whose values are null, strings, or lists of
// strings. Any other line (numbers, nesting, a malformed escape or UTF-8
// sequence, stray bytes) is left to the full parser, so that both give the
// same output and the same errors.
class PlainNodeLine {
 public:
  // A string value: its text, and whether that is the line's own bytes
  // in printable ASCII (no escape, no other byte).
  struct Text {
    std::string_view text;
    bool plain = true;
  };

  // False when the line is not of that form.
  bool scan(std::string_view line) {
    type_ = cap_ = verifycap_ = repaircap_ = storage_index_ = std::nullopt;
    path_.clear();
    decoded_.clear();
    // Most lines have no escapes nor bytes outside printable ASCII, and are
    // read by the quote marks the survey found.
    survey_.take(line);
    // Nor, mostly, a "'": then no string of the line needs quoting for output.
    shown_as_is_ = survey_.plain() && !survey_.apostrophe();
    if (survey_.plain()) {
      PlainCursor c{line.data(), line.data(), line.data() + line.size(), survey_};
      return object(c);
    }
    EscapedCursor c{line, 0, decoded_};
    return object(c);
  }

  bool is_node() const {
    return type_ && (is_word(type_->text, "file") || is_word(type_->text, "directory"));
  }
  const std::optional<Text>& field(ManifestForm form) const {
    switch (form) {
      case ManifestForm::storage_index:
        return storage_index_;
      case ManifestForm::verify_cap:
        return verifycap_;
      case ManifestForm::repair_cap:
        return repaircap_;
      case ManifestForm::paths:
        break;
    }
    return cap_;
  }
  const std::vector<Text>& path() const { return path_; }
  // Whether every string of the line is printable ASCII without "'", which
  // quoting for output shows as it is.
  bool shown_as_is() const { return shown_as_is_; }

 private:
  // Whether `s` is the literal `word`, compared in place (its length is
  // known, so the compiler compares it in a few words).
  template <size_t N>
  static bool is_word(std::string_view s, const char (&word)[N]) {
    return s.size() == N - 1 && std::memcmp(s.data(), word, N - 1) == 0;
  }

  // A plain line, where the only white space can be the blank and every
  // quote mark opens or closes a string: each string ends at the next mark
  // the survey found.
  struct PlainCursor {
    const char* const base;
    const char* p;
    const char* const end;
    const LineSurvey& survey;

    void space() {
      while (p < end && *p == ' ') ++p;
    }
    bool take(char c) {
      if (p == end || *p != c) return false;
      ++p;
      return true;
    }
    bool at(char c) const { return p < end && *p == c; }
    bool null() {
      if (end - p < 4 || std::memcmp(p, "null", 4) != 0) return false;
      p += 4;
      return true;
    }
    bool done() const { return p == end; }
    // Inlined: a line holds a dozen strings and more.
    [[gnu::always_inline]] bool string(Text& out) {
      if (!take('"')) return false;
      const char* close = base + survey.quote_from(static_cast<size_t>(p - base));
      if (close >= end) return false;
      out = {std::string_view(p, static_cast<size_t>(close - p)), true};
      p = close + 1;
      return true;
    }
  };

  // Any other line: strings with escapes or bytes beyond ASCII are decoded
  // as the parser does, and refused where it would refuse them.
  struct EscapedCursor {
    const std::string_view text;
    size_t at_ = 0;
    // The decoded strings of the line; a deque keeps the views into them.
    std::deque<std::string>& decoded;

    void space() {
      // Anything above the blank is not white space: one test for most bytes.
      while (at_ < text.size() && static_cast<unsigned char>(text[at_]) <= ' ' &&
             (text[at_] == ' ' || text[at_] == '\t' || text[at_] == '\r' || text[at_] == '\n'))
        ++at_;
    }
    bool take(char c) {
      if (at_ >= text.size() || text[at_] != c) return false;
      ++at_;
      return true;
    }
    bool at(char c) const { return at_ < text.size() && text[at_] == c; }
    bool null() {
      if (!is_word(text.substr(at_, 4), "null")) return false;
      at_ += 4;
      return true;
    }
    bool done() const { return at_ == text.size(); }
    bool string(Text& out) {
      if (!take('"')) return false;
      size_t end = text.find('"', at_);
      if (end == std::string_view::npos) return false;
      if (plain_ascii(text.data() + at_, end - at_, '\\')) {
        out = {text.substr(at_, end - at_), true};
        at_ = end + 1;
        return true;
      }
      return decode(out);
    }
    bool decode(Text& out) {
      std::string& s = decoded.emplace_back();
      while (at_ < text.size()) {
        const unsigned char c = static_cast<unsigned char>(text[at_]);
        if (c == '"') {
          ++at_;
          out = {s, false};
          return true;
        }
        if (c < 0x20) return false;
        if (c < 0x80 && c != '\\') {
          s += static_cast<char>(c);
          ++at_;
        } else if (c >= 0x80) {
          uint32_t cp;
          size_t bad;
          const size_t n = platform::structlog::decode_utf8_one(text, at_, cp, bad);
          if (n == 0) return false;
          s.append(text.substr(at_, n));
          at_ += n;
        } else if (!escape(s)) {
          return false;
        }
      }
      return false;
    }
    // The escape at at_ (a backslash), appended to `s`.
    bool escape(std::string& s) {
      const size_t n = platform::structlog::decode_json_escape(text, at_, s);
      at_ += n;
      return n != 0;
    }
  };

  // The line: one object of members, white space around every token.
  template <class Cursor>
  bool object(Cursor& c) {
    c.space();
    if (!c.take('{')) return false;
    c.space();
    if (!c.take('}')) {
      do {
        c.space();
        Text key;
        if (!c.string(key)) return false;
        c.space();
        if (!c.take(':')) return false;
        c.space();
        if (!value(c, key.text)) return false;
        c.space();
      } while (c.take(','));
      if (!c.take('}')) return false;
    }
    c.space();
    return c.done();
  }
  // A value: null, a string, or (for "path" and keys not printed) a list of
  // strings. A repeated key takes its last value, as the parser does.
  template <class Cursor>
  bool value(Cursor& c, std::string_view key) {
    bool is_path = false;
    std::optional<Text>* slot = slot_for(key, is_path);
    if (is_path) path_.clear();
    if (c.null()) {
      if (slot) *slot = std::nullopt;
      return true;
    }
    if (c.at('"')) {
      Text v;
      if (!c.string(v) || is_path) return false;
      if (slot) *slot = v;
      return true;
    }
    if (slot || !c.take('[')) return false;
    c.space();
    if (c.take(']')) return true;
    do {
      c.space();
      Text v;
      if (!c.string(v)) return false;
      if (is_path) path_.push_back(v);
      c.space();
    } while (c.take(','));
    return c.take(']');
  }
  // The field a key's value goes to (none for keys not printed); `is_path`
  // tells the path's key.
  [[gnu::always_inline]] std::optional<Text>* slot_for(std::string_view key, bool& is_path) {
    is_path = false;
    switch (key.size()) {
      case 3:
        if (is_word(key, "cap")) return &cap_;
        break;
      case 4:
        if (is_word(key, "type")) return &type_;
        is_path = is_word(key, "path");
        break;
      case 9:
        if (is_word(key, "verifycap")) return &verifycap_;
        if (is_word(key, "repaircap")) return &repaircap_;
        break;
      case 13:
        if (is_word(key, "storage-index")) return &storage_index_;
        break;
    }
    return nullptr;
  }

  bool shown_as_is_ = false;
  LineSurvey survey_;
  std::optional<Text> type_, cap_, verifycap_, repaircap_, storage_index_;
  std::vector<Text> path_;
  std::deque<std::string> decoded_;
};

// Appends `s` quoted for output without quote marks. Plain ASCII without
// "'" is shown as it is, which is what quoting would give.
void append_printable(std::string& out, std::string_view s) {
  if (!s.starts_with('"') && plain_ascii(s.data(), s.size(), '\''))
    out.append(s);
  else
    out += printable(s);
}

// The manifest's output for a parsed line.
void manifest_json_entry(const Json& object, ManifestForm form, std::string& out) {
  if (!is_node_line(object)) return;
  auto text = [&](const char* key) -> std::optional<std::string> {
    const Json* v = member(object, {key});
    if (!v || v->is_null()) return std::nullopt;
    return value_text(v);
  };
  switch (form) {
    case ManifestForm::storage_index:
      if (auto si = text("storage-index"); si && !si->empty()) out += *si + "\n";
      return;
    case ManifestForm::verify_cap:
      if (auto v = text("verifycap")) out += *v + "\n";
      return;
    case ManifestForm::repair_cap:
      if (auto v = text("repaircap")) out += *v + "\n";
      return;
    case ManifestForm::paths:
      break;
  }
  std::string path = path_text(object);
  if (path == "<root>") path.clear();
  append_printable(out, text("cap").value_or(""));
  out += ' ';
  append_printable(out, path);
  out += '\n';
}

}  // namespace

bool manifest_entry(std::string_view line, ManifestForm form, std::string& out,
                    std::string& error) {
  static thread_local PlainNodeLine plain;
  if (!plain.scan(line)) {
    Json object;
    try {
      object = platform::structlog::loads(line);
    } catch (const Error& e) {
      error = e.message();
      return false;
    }
    manifest_json_entry(object, form, out);
    return true;
  }
  if (!plain.is_node()) return true;
  const std::optional<PlainNodeLine::Text>& v = plain.field(form);
  if (form != ManifestForm::paths) {
    if (v && !(form == ManifestForm::storage_index && v->text.empty())) {
      out.append(v->text);
      out += '\n';
    }
    return true;
  }
  const std::string_view cap = v ? v->text : std::string_view();
  const auto& path = plain.path();
  // A path of the one name "<root>" reads as the root's, which is empty.
  bool simple = !(path.size() == 1 && path[0].text == "<root>");
  if (plain.shown_as_is() && simple) {
    // The capability, a blank, the names joined with "/" and a line end,
    // copied into place at once.
    size_t size = cap.size() + 2;
    for (const PlainNodeLine::Text& name : path) size += name.text.size() + 1;
    if (!path.empty()) --size;
    const size_t at = out.size();
    out.resize(at + size);
    char* o = out.data() + at;
    o = std::copy(cap.begin(), cap.end(), o);
    *o++ = ' ';
    for (size_t i = 0; i < path.size(); ++i) {
      if (i) *o++ = '/';
      o = std::copy(path[i].text.begin(), path[i].text.end(), o);
    }
    *o = '\n';
    return true;
  }
  if (plain.shown_as_is())
    out.append(cap);
  else
    append_printable(out, cap);
  out += ' ';
  if (!plain.shown_as_is())
    for (const PlainNodeLine::Text& name : path)
      simple = simple && name.plain && name.text.find('\'') == std::string_view::npos;
  if (simple) {
    for (size_t i = 0; i < path.size(); ++i) {
      if (i) out += '/';
      out.append(path[i].text);
    }
  } else {
    std::string joined;
    for (size_t i = 0; i < path.size(); ++i) {
      if (i) joined += '/';
      joined.append(path[i].text);
    }
    if (joined == "<root>") joined.clear();
    append_printable(out, joined);
  }
  out += '\n';
  return true;
}

double poll_time(size_t n) {
  static constexpr double kFirst[] = {1, 5, 10, 30, 60, 90};
  if (n < std::size(kFirst)) return kFirst[n];
  return 120.0 * static_cast<double>(n - std::size(kFirst) + 1);
}

PollClock real_poll_clock() {
  double scale = 1;
  if (const char* s = std::getenv("__QUARN_CLI_POLL_TIME_SCALE")) {
    char* end = nullptr;
    double v = std::strtod(s, &end);
    if (end != s && *end == '\0' && v >= 0) scale = v;
  }
  auto start = std::chrono::steady_clock::now();
  PollClock c;
  c.elapsed = [start, scale] {
    std::chrono::duration<double> d = std::chrono::steady_clock::now() - start;
    return scale > 0 ? d.count() / scale : 1e18;
  };
  c.sleep = [scale](double seconds) {
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds * scale));
  };
  return c;
}

Json wait_for_operation(const std::function<std::optional<Json>()>& poll, const PollClock& clock) {
  for (size_t n = 0;; ++n) {
    double wait = poll_time(n) - clock.elapsed();
    if (wait > 0) clock.sleep(wait);
    if (auto done = poll()) return *done;
  }
}

std::string format_deep_stats(const Json& stats) {
  std::string out = "Counts and Total Sizes:\n";
  static constexpr const char* kKeys[] = {
      "count-immutable-files", "count-mutable-files",   "count-literal-files",
      "count-files",           "count-directories",     "size-immutable-files",
      "size-mutable-files",    "size-literal-files",    "size-directories",
      "largest-directory",     "largest-immutable-file"};
  constexpr size_t kKeyWidth = 22;
  for (const char* key : kKeys) {
    const Json* v = member(stats, {key});
    if (!v || !v->is_number()) continue;
    out += right(key, kKeyWidth) + ": " + value_text(v);
    if (!std::string_view(key).starts_with("count-") && v->get<double>() > 1000)
      out += "    " + util::abbreviate_space_both(v->get<double>());
    out += "\n";
  }
  const Json* histogram = member(stats, {"size-files-histogram"});
  if (!histogram || !histogram->is_array() || histogram->empty()) return out;
  struct Bucket {
    std::string min, max, count;
    double min_value, max_value;
  };
  std::vector<Bucket> buckets;
  size_t max_width = 0, count_width = 0;
  for (const Json& b : *histogram) {
    if (!b.is_array() || b.size() != 3 || !b[0].is_number() || !b[1].is_number()) continue;
    buckets.push_back({value_text(&b[0]), value_text(&b[1]), value_text(&b[2]), b[0].get<double>(),
                       b[1].get<double>()});
    max_width = std::max(max_width, buckets.back().max.size());
    count_width = std::max(count_width, buckets.back().count.size());
  }
  out += "Size Histogram:\n";
  std::optional<double> previous_max;
  for (const Bucket& b : buckets) {
    if (previous_max && b.min_value != *previous_max + 1)
      out += std::string(max_width > 0 ? max_width - 1 : 0, ' ') + "...\n";
    out += right(b.min, max_width) + "-" + left(b.max, max_width) + " : " +
           left(b.count, count_width) + "    " + util::abbreviate_space_both(b.max_value) + "\n";
    previous_max = b.max_value;
  }
  return out;
}

CommandTable check_commands() {
  auto command = [](std::string name, std::string help, size_t max,
                    std::function<void(LocationOptions&)> flags, int (*handler)(LocationOptions&)) {
    Command c;
    c.name = name;
    c.help = help;
    c.make_options = [=]() -> std::unique_ptr<Opts> {
      auto o = std::make_unique<LocationOptions>(max);
      flags(*o);
      o->set_description(help);
      return o;
    };
    c.on_worker = guarded(handler);
    return c;
  };
  auto check_flags = [](LocationOptions& o) {
    o.add_flag("raw", 0, "Display raw JSON data instead of parsed.");
    o.add_flag("verify", 0, "Verify all hashes, instead of merely querying share presence.");
    o.add_flag("repair", 0, "Automatically repair any problems found.");
    o.add_flag("add-lease", 0, "Add/renew lease on all shares.");
  };
  constexpr size_t kAny = static_cast<size_t>(-1);
  CommandTable t;
  t.push_back(command("check", "Check a single file or directory.", kAny, check_flags, check));
  t.push_back(command(
      "deep-check", "Check all files/directories reachable from a starting point.", kAny,
      [=](LocationOptions& o) {
        check_flags(o);
        o.add_flag("verbose", 'v', "Be noisy about what is happening.");
      },
      deep_check));
  t.push_back(command(
      "manifest", "List all files/directories in a subtree.", 1,
      [](LocationOptions& o) {
        o.add_flag("storage-index", 's', "Only print storage index strings, not pathname+cap.");
        o.add_flag("verify-cap", 0, "Only print verifycap, not pathname+cap.");
        o.add_flag("repair-cap", 0, "Only print repaircap, not pathname+cap.");
        o.add_flag("raw", 'r', "Display raw JSON data instead of parsed.");
      },
      manifest));
  t.push_back(command(
      "stats", "Print statistics about all files/directories in a subtree.", 1,
      [](LocationOptions& o) { o.add_flag("raw", 'r', "Display raw JSON data instead of parsed"); },
      stats));
  return t;
}

}  // namespace orvanta::scripts
