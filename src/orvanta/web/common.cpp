/*
 * Turns request arguments into typed values, formats numbers and times for pages, and turns a
 * handler's outcome or failure into an HTTP answer. A renderer wrapped by render_exception, or a
 * lookup run through exception_to_child, has its failure caught, sorted into cancellation or
 * error, logged by type and mapped by humanize_error to a text and an optional status. A failure
 * with no status becomes the 500 answer of unmapped_error_response. Request targets pass through
 * the censoring functions before they reach a log field or an error page, so a new use of a target
 * here must do the same.
 */
#include "orvanta/web/common.h"

#include <boost/asio/error.hpp>
#include <boost/core/demangle.hpp>
#include <boost/system/system_error.hpp>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <span>

#include "orvanta/errors.h"
#include "orvanta/storage_schema.h"
#include "orvanta/util/abbreviate.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/time_format.h"
#include "platform/structlog/action.h"
#include "platform/structlog/json.h"
#include "platform/web/base64.h"
#include "platform/web/embedded.h"
#include "platform/web/form.h"
#include "platform/web/site.h"
#include "platform/web/spool.h"

namespace embedded {
std::span<const platform::web::EmbeddedFile> web_static_files();
}

namespace orvanta::web {

namespace asio = boost::asio;
namespace slog = platform::structlog;
using platform::web::ascii_lower;

namespace {

// Changes only the bytes a to z, whatever the locale, so multi-byte UTF-8 text passes through
// unharmed.
std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// `v` as printf's "%.<precision>f" writes it, then `suffix`.
std::string fixed_text(double v, int precision, std::string_view suffix) {
  // A double has at most 309 digits before the point, so sign, point and two decimals still fit. A
  // much larger precision would need a larger buffer, since the conversion's error code is not
  // looked at.
  char buf[400];  // the widest double at the largest precision used here
  // to_chars ignores the locale, so the decimal point is a dot everywhere: 1.234567 with precision
  // 2 and "MB" gives "1.23MB".
  auto end = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision).ptr;
  std::string out(buf, static_cast<size_t>(end - buf));
  out += suffix;
  return out;
}

}  // namespace

// --- arguments ----------------------------------------------------------------------

namespace {

// Gives nothing when the request has no form or the form lacks the field. A field whose value is
// not held in memory is read from the request body at its recorded offset.
std::optional<std::string> field_value(const QuarnVeskRequest& req, std::string_view name) {
  if (!req.fields) return std::nullopt;
  const platform::web::FormField* f = req.fields->get(name);
  if (!f) return std::nullopt;
  if (f->value) return *f->value;
  // The length is tested before the read, so one oversized text field is answered with 413 instead
  // of being loaded into memory.
  if (f->length > platform::web::Form::kMaxTextField)
    throw WebError("form field " + repr(std::string(name)) + " is too large", 413);
  return to_text(req.body_ptr()->read_at(f->offset, static_cast<size_t>(f->length)));
}

}  // namespace

// An entry in req.args wins over a form field of the same name. The default applies only when both
// lack the name: an argument given as empty text is returned as empty text.
std::optional<std::string> get_arg(const QuarnVeskRequest& req, std::string_view name,
                                   std::optional<std::string> dflt) {
  if (const std::string* v = req.args.get(name)) return *v;
  if (auto v = field_value(req, name)) return v;
  return dflt;
}

// Keeps duplicates, in the order of req.args, with the form field's value last. Unlike get_arg, a
// name present in both places yields both values.
std::vector<std::string> get_args(const QuarnVeskRequest& req, std::string_view name) {
  std::vector<std::string> out = req.args.get_all(name);
  if (auto v = field_value(req, name)) out.push_back(std::move(*v));
  return out;
}

// Letter case is ignored, but blanks are not trimmed and empty text is refused, so "verify=" is a
// 400 and not false. Callers supply their own default for an absent argument.
bool boolean_of_arg(std::string_view arg) {
  std::string a = ascii_lower(arg);
  if (a == "true" || a == "t" || a == "1" || a == "on") return true;
  if (a == "false" || a == "f" || a == "0" || a == "off") return false;
  throw WebError("invalid boolean argument: " + repr(to_bytes(arg)), 400);
}

// An absent replace= means yes, so existing children are replaced unless the request says
// otherwise.
Replace get_replace(const QuarnVeskRequest& req) {
  return parse_replace_arg(get_arg(req, "replace").value_or("true"));
}

// Overwrite holds either a plain boolean or the ONLY_FILES mark. The yes case leaves the switch
// and shares the final return, as would any enumerator added later without a case of its own.
Overwrite overwrite_of(Replace r) {
  switch (r) {
    case Replace::no:
      return false;
    case Replace::only_files:
      return ONLY_FILES;
    case Replace::yes:
      break;
  }
  return true;
}

// The one non-boolean word is tested first, because boolean_of_arg would refuse it.
Replace parse_replace_arg(std::string_view arg) {
  if (ascii_lower(arg) == "only-files") return Replace::only_files;
  try {
    return boolean_of_arg(arg) ? Replace::yes : Replace::no;
  } catch (const WebError&) {
    // Replaces the general boolean message with one that names the argument and quotes it as it
    // was sent.
    throw WebError("invalid replace= argument: " + repr(std::string(arg)), 400);
  }
}

std::string get_format(const QuarnVeskRequest& req, std::string_view dflt) {
  std::optional<std::string> arg = get_arg(req, "format");
  // An empty format= counts as absent. Only then is mutable= read, so "format=CHK&mutable=true"
  // gives CHK, while "mutable=true" alone gives SDMF whatever the default is.
  if (!arg || arg->empty()) {
    if (boolean_of_arg(get_arg(req, "mutable", "false").value())) return "SDMF";
    return std::string(dflt);
  }
  // The answer is in upper case for a format the request names, but the default above is returned
  // exactly as the caller wrote it.
  std::string upper = ascii_upper(*arg);
  if (upper == "CHK" || upper == "SDMF" || upper == "MDMF") return upper;
  throw WebError("Unknown format: " + *arg + ", I know CHK, SDMF, MDMF", 400);
}

// The comparison is exact, so callers pass the upper-case name. CHK, like any other text, gives no
// version, which stands for "not mutable".
std::optional<int> get_mutable_type(std::string_view file_format) {
  if (file_format == "SDMF") return SDMF_VERSION;
  if (file_format == "MDMF") return MDMF_VERSION;
  return std::nullopt;
}

// An absent offset gives nothing, but an empty one is an error.
std::optional<int64_t> parse_offset_arg(const std::optional<std::string>& offset) {
  if (!offset) return std::nullopt;
  int64_t v = 0;
  const char* end = offset->data() + offset->size();
  auto [p, ec] = std::from_chars(offset->data(), end, v);
  // Requiring the parse to end at the last character refuses "12x", and a number beyond 64 bits
  // fails through ec. Leading blanks and "+5" are refused as well, while "-5" is accepted, so
  // range checks are left to the caller.
  if (offset->empty() || ec != std::errc() || p != end)
    throw ValueError("invalid literal for int() with base 10: " + repr(*offset));
  return v;
}

std::optional<crypto::rsa::KeyPair> get_keypair(const QuarnVeskRequest& req) {
  std::optional<std::string> arg = get_arg(req, "private-key");
  if (!arg) return std::nullopt;
  std::string b64 = *arg;
  // The key may arrive in the URL variant of base64, without padding. The two differing characters
  // are mapped to the standard alphabet and "=" is added up to a multiple of four: 6 characters
  // gain two, 7 gain one.
  for (char& c : b64) {
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  while (b64.size() % 4 != 0) b64 += '=';
  return crypto::rsa::create_signing_keypair_from_string(platform::web::base64_decode(b64));
}

std::map<std::string, CapEntry> parse_children_json(std::string_view body) {
  std::map<std::string, CapEntry> entries;
  // An empty body means no children; handing it to the JSON parser would be a syntax error
  // instead.
  if (body.empty()) return entries;
  slog::Json doc = slog::loads(body);  // refuses nesting past its limit
  if (!doc.is_object()) throw ValueError("children must be a JSON object");
  for (const auto& [name, entry] : doc.items()) {
    // The shape is checked before entry[1] is used below. The kind in entry[0] is not looked at,
    // so a wrong kind passes.
    if (!entry.is_array() || entry.size() != 2 || !entry[1].is_object())
      throw ValueError("child " + repr(name) + " is not a [kind, properties] pair");
    const slog::Json& props = entry[1];
    // A missing key and an explicit null both mean no cap of that sort; any other value that is
    // not a string fails the whole request.
    auto cap = [&](const char* key) -> std::optional<Bytes> {
      auto it = props.find(key);
      if (it == props.end() || it->is_null()) return std::nullopt;
      if (!it->is_string()) throw ValueError(std::string(key) + " must be a string");
      return to_bytes(it->get<std::string>());
    };
    CapEntry e{cap("rw_uri"), cap("ro_uri"), std::nullopt};
    // Metadata that was not given stays distinct from an empty object here; convert_children_json
    // fills in the empty object.
    if (auto md = props.find("metadata"); md != props.end()) e.metadata = Metadata(*md);
    entries.emplace(name, std::move(e));
  }
  return entries;
}

Children convert_children_json(INodeMaker& nodemaker, std::string_view body) {
  Children children;
  // The map is a temporary that lives as long as the loop and belongs to nobody else, so the
  // metadata can be moved out of its entries.
  for (auto& [name, e] : parse_children_json(body)) {
    NodePtr node = nodemaker.create_from_cap(e.writecap, e.readcap, false, name);
    children.emplace(
        name, std::make_pair(std::move(node), std::move(e.metadata).value_or(Metadata::object())));
  }
  return children;
}

// The format is set here only for a mutable node; an immutable one keeps the default of
// FilenodeFacts.
FilenodeFacts filenode_facts(const IFilesystemNode& node) {
  FilenodeFacts f;
  f.is_mutable = node.is_mutable();
  if (f.is_mutable) {
    // A mutable node that is not an IMutableFileNode, or whose version is not MDMF, is reported as
    // SDMF.
    auto* m = dynamic_cast<const IMutableFileNode*>(&node);
    f.format = m && m->get_version() == MDMF_VERSION ? "MDMF" : "SDMF";
  }
  f.size = node.get_size();
  return f;
}

JsonValue get_filenode_metadata(const IFilesystemNode& node) {
  const FilenodeFacts f = filenode_facts(node);
  JsonValue out = JsonValue::object();
  out["mutable"] = f.is_mutable;
  out["format"] = f.format;
  // An unknown size leaves the key out instead of writing null, so readers must test for its
  // presence.
  if (f.size) out["size"] = *f.size;
  return out;
}

// Reads the clock on every 16th call only, so a tight loop can ask on each turn at little cost. It
// answers false on calls 1 to 15 even when the slice is long over.
bool TurnSlices::due() {
  // The count goes on after a true answer, and start_ stays as it was. Without restart() every
  // later 16th call would be due again.
  if (++calls_ % 16 != 0) return false;
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
                 .count() -
             start_ >=
         kSliceSeconds;
}

// Call this when a new slice begins: it resets both the start time and the count, so the next
// clock reading is 16 calls away.
void TurnSlices::restart() {
  calls_ = 0;
  start_ =
      std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Other methods do not create directories. Of PUT and POST, the listed operations are excluded;
// the match is case-sensitive after trimming blanks, and an unknown or absent t= counts as
// creating.
bool should_create_intermediate_directories(const QuarnVeskRequest& req) {
  if (req.method() != "PUT" && req.method() != "POST") return false;
  std::string t(platform::web::trim_blanks(get_arg(req, "t", "").value()));
  for (const char* no : {"delete", "unlink", "rename", "relink", "rename-form", "check"})
    if (t == no) return false;
  return true;
}

// The length header is taken from the text as given, in bytes, so the returned text must be sent
// unchanged.
std::string text_plain(std::string text, QuarnVeskRequest& req) {
  req.set_header("Content-Type", "text/plain");
  req.set_header("Content-Length", std::to_string(text.size()));
  return text;
}

// Builds a relative link with one step up for each path segment, handled or still to come: one
// segment in each list gives "../..", and no segments give an empty string.
std::string get_root(const QuarnVeskRequest& req) {
  size_t depth = req.prepath.size() + req.postpath.size();
  std::string out;
  for (size_t i = 0; i < depth; ++i) out += i ? "/.." : "..";
  return out;
}

// A field without a file name is still taken as an upload when it is called "file"; any other such
// field gives nothing, which marks it as plain data.
std::optional<std::string> upload_filename(const platform::web::FormField& field) {
  if (field.filename) return field.filename;
  if (field.name == "file") return "unknown-filename";
  return std::nullopt;
}

// --- display ------------------------------------------------------------------------

std::optional<double> compute_rate(std::optional<double> bytes, std::optional<double> seconds) {
  // A time of zero gives no rate instead of an infinite one, and abbreviate_rate shows that as
  // empty text.
  if (!bytes || !seconds || *seconds == 0) return std::nullopt;
  return *bytes / *seconds;
}

// Units are decimal and the limits are strict: 1000 gives "1000Bps", 1500 gives "1.5kBps" and
// 2500000 gives "2.50MBps".
std::string abbreviate_rate(std::optional<double> rate) {
  if (!rate) return "";
  double r = *rate;
  if (r > 1000000) return fixed_text(r / 1000000, 2, "MBps");
  if (r > 1000) return fixed_text(r / 1000, 1, "kBps");
  return fixed_text(r, 0, "Bps");
}

// The same strict decimal limits as for rates, with one step more. Exactly 1000000 is still
// "1000.0kB", while 1234567 becomes "1.23MB".
std::string abbreviate_size(std::optional<double> size) {
  if (!size) return "";
  double s = *size;
  if (s > 1000000000) return fixed_text(s / 1000000000, 2, "GB");
  if (s > 1000000) return fixed_text(s / 1000000, 2, "MB");
  if (s > 1000) return fixed_text(s / 1000, 1, "kB");
  return fixed_text(s, 0, "B");
}

// The digits shrink as the number grows: 0.0005 gives "500us", 0.00123 gives "1.2ms", 0.0123 gives
// "12ms" and 1.5 gives "1.50s". From ten seconds on, the function of the same name in util takes
// over.
std::string abbreviate_time(std::optional<double> seconds) {
  if (!seconds) return "";
  double s = *seconds;
  if (s >= 10) return util::abbreviate_time(s);
  if (s >= 1) return fixed_text(s, 2, "s");
  if (s >= 0.01) return fixed_text(s * 1000, 0, "ms");
  if (s >= 0.001) return fixed_text(s * 1000, 1, "ms");
  return fixed_text(s * 1000000, 0, "us");
}

std::string plural(size_t count) { return count == 1 ? "" : "s"; }

// Writes the UTF-8 bytes of the no-break space, which keeps a browser from wrapping the text. In
// UTF-8 a space byte cannot occur inside a longer character, so working bytewise is sound.
std::string spaces_to_nbsp(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == ' ')
      out += "\xC2\xA0";
    else
      out += c;
  }
  return out;
}

namespace {

constexpr std::string_view kNbsp = "\xC2\xA0";

// Appends the local time of `seconds` as "YYYY-MM-DD<space>HH:MM:SS".
void append_local_time(std::string& out, double seconds, std::string_view space) {
  // The cast drops the fraction of a second, and RenderTimeAttrs relies on that when it compares
  // whole seconds.
  std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  // The reentrant form fills the local tm, so concurrent callers do not overwrite each other's
  // result.
  localtime_r(&t, &tm);
  const int year = tm.tm_year + 1900;
  // The digit writer below handles exactly four year digits; with year / 100 above 99 it would
  // write characters that are not digits. Such years go through the general formatter.
  if (year < 1000 || year > 9999) {
    std::string text = util::format_time(tm);
    out += space == " " ? text : spaces_to_nbsp(text);
    return;
  }
  // What format_time writes, without a format to interpret.
  char buf[32];
  // Ten characters of date, at most two bytes of separator and eight of time make 20, well inside
  // the buffer.
  char* p = buf;
  auto two = [&p](int v) {
    *p++ = static_cast<char>('0' + v / 10);
    *p++ = static_cast<char>('0' + v % 10);
  };
  // The year goes out in two halves: 2024 is written as 20 and then 24.
  two(year / 100);
  two(year % 100);
  *p++ = '-';
  two(tm.tm_mon + 1);
  *p++ = '-';
  two(tm.tm_mday);
  // The separator is one byte for attributes and two for the no-break space, so it is copied by
  // its size.
  std::memcpy(p, space.data(), space.size());
  p += space.size();
  two(tm.tm_hour);
  *p++ = ':';
  two(tm.tm_min);
  *p++ = ':';
  two(tm.tm_sec);
  out.append(buf, static_cast<size_t>(p - buf));
}

std::string local_time_text(double seconds, std::string_view space) {
  std::string out;
  out.reserve(24);
  append_local_time(out, seconds, space);
  return out;
}

}  // namespace

// Uses an ordinary space, for text inside an attribute; render_time uses the no-break space, for
// text shown on the page.
std::string render_time_attr(double seconds) { return local_time_text(seconds, " "); }

// Remembers the texts of the last two distinct seconds it formatted, so rows that repeat them skip
// the time zone conversion. The call changes the object, so threads must not share one without a
// lock.
void RenderTimeAttrs::append(std::string& out, double seconds) {
  // The local time depends on the whole second only (see append_local_time).
  const auto second = static_cast<int64_t>(static_cast<std::time_t>(seconds));
  for (int i = 0; i < filled_; ++i) {
    if (seen_[i].second == second) {
      out += seen_[i].text;
      return;
    }
  }
  Seen& slot = seen_[next_];
  // The slot index alternates between 0 and 1, so the entry filled earlier is the one replaced:
  // after seconds A and B, C overwrites A. A hit does not change this order.
  next_ ^= 1;
  if (filled_ < 2) ++filled_;
  slot.second = second;
  // Clearing the string, where a new one could be assigned, lets the slot reuse its buffer.
  slot.text.clear();
  append_local_time(slot.text, seconds, " ");
  out += slot.text;
}

std::string render_time(double seconds) { return local_time_text(seconds, kNbsp); }

void append_render_time(std::string& out, double seconds) {
  append_local_time(out, seconds, kNbsp);
}

std::string render_time_delta(std::optional<double> start, double end) {
  return spaces_to_nbsp(util::format_delta(start, end));
}

// --- censoring ----------------------------------------------------------------------

namespace {

// form_quote leaves the brackets alone, so this mark comes out unchanged when a censored line is
// censored again.
constexpr std::string_view kCensored = "[CENSORED]";

// The parameter is unsigned because a negative char would index outside the digit table. Byte 0xE9
// becomes "%E9".
void append_escaped(std::string& out, unsigned char c) {
  static const char* hex = "0123456789ABCDEF";
  out += '%';
  out += hex[c >> 4];
  out += hex[c & 15];
}

// Form encoding with '[' and ']' left as they are.
std::string form_quote(std::string_view s) {
  // For example, "a b[1]/" becomes "a+b[1]%2F". A literal plus is escaped to "%2B", so a "+" in
  // the result always stands for a space.
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
        c == '.' || c == '-' || c == '~' || c == '[' || c == ']') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      append_escaped(out, c);
    }
  }
  return out;
}

void append_censored_path(std::string& out, std::string_view path) {
  // Only a path of two or more segments below one of the tops below can
  // change; a first segment without escapes is compared as it is.
  size_t second = path.starts_with('/') ? path.find('/', 1) : std::string_view::npos;
  if (second == std::string_view::npos) {
    out += path;
    return;
  }
  std::string_view first = path.substr(1, second - 1);
  // A first segment holding an escape is not ruled out here, because "/%75ri/x" names the same top
  // as "/uri/x". It goes on to be decoded before the comparison.
  if (first.find('%') == std::string_view::npos && first != "uri" && first != "cap" &&
      first != "file" && first != "named" && first != "storage-plugins") {
    out += path;
    return;
  }
  auto segments = platform::web::path_segments(path);
  if (!segments || segments->size() < 2) {
    out += path;
    return;
  }
  const std::string& top = (*segments)[0];
  // The whole rest of the path gives way to one mark, so "/uri/abc/docs" becomes "/uri/[CENSORED]"
  // and names below the cap are hidden too.
  if (top == "uri" || top == "cap" || top == "file" || top == "named") {
    out += '/';
    out += top;
    out += '/';
    out += kCensored;
    return;
  }
  // A plug-in's voucher path carries the voucher itself.
  // The name is quoted for a path (a space as "%20", not "+"), so that
  // censoring the line again gives the same line.
  if (top == "storage-plugins" && segments->size() >= 4 && (*segments)[2] == "voucher") {
    out += "/storage-plugins/";
    for (char c : form_quote((*segments)[1])) {
      if (c == '+')
        out += "%20";
      else
        out += c;
    }
    out += "/voucher/";
    out += kCensored;
    return;
  }
  out += path;
}

}  // namespace

// Appends to `out` without clearing it. The path and the query are censored separately, split at
// the first question mark.
void append_censored_target(std::string& out, std::string_view target) {
  size_t q = target.find('?');
  append_censored_path(out, target.substr(0, q));
  if (q == std::string_view::npos) return;
  out += '?';
  // The query is decoded and written anew, so names match however they were escaped. The result
  // can differ in spelling from the target even when nothing was hidden.
  platform::web::Args args = platform::web::parse_query(target.substr(q + 1));
  bool first = true;
  for (const auto& [name, value] : args.items) {
    // These arguments can hold a capability, a key or a URL containing one. The list is exact: an
    // argument that starts to carry a secret is written in full until its name is added.
    bool secret = name == "uri" || name == "private-key" || name == "to_dir" ||
                  name == "when_done" || name == "return_to";
    if (!first) out += '&';
    first = false;
    out += form_quote(name);
    out += '=';
    out += secret ? std::string(kCensored) : form_quote(value);
  }
}

std::string censor_target(std::string_view target) {
  std::string out;
  append_censored_target(out, target);
  return out;
}

// --- redirects ----------------------------------------------------------------------

std::string safe_location(std::string_view url) {
  // Escapes control characters, spaces and DEL, so a line break in the text becomes "%0D" or "%0A"
  // and cannot end the header line. Percent signs are left alone, which keeps existing escapes
  // from being escaped twice.
  std::string out;
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) {
      append_escaped(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

RenderResult handle_when_done(const QuarnVeskRequest& req, RenderResult result) {
  // A failure goes through untouched, since a redirect would hide it from the user. A result of
  // another kind, even a Response with an error status, gives way to when_done=.
  if (std::holds_alternative<std::exception_ptr>(result)) return result;
  if (auto when_done = get_arg(req, "when_done"))
    return platform::web::Redirect{safe_location(*when_done)};
  return result;
}

std::string url_for_string(const QuarnVeskRequest& req, std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t first_slash = url.find('/');
  if (url.starts_with("//") || (scheme_end != std::string_view::npos && scheme_end < first_slash))
    return std::string(url);
  std::string host(req.http.headers.get("Host").value_or("127.0.0.1"));
  // A bracketed IPv6 host has colons of its own, so it is cut after the bracket: "[::1]:3456"
  // gives "[::1]". Cutting at the first colon would leave only "[".
  if (host.starts_with('[')) {
    host = host.substr(0, host.find(']') + 1);
  } else {
    host = host.substr(0, host.find(':'));
  }
  const std::string& scheme = req.http.scheme;
  // The port comes from the connection and not from the Host header, whose port was just cut off.
  uint16_t port = req.http.local_port;
  std::string out = scheme + "://" + host;
  // The port is left out when it is the default of its scheme.
  if (!((scheme == "http" && port == 80) || (scheme == "https" && port == 443)))
    out += ":" + std::to_string(port);
  if (!url.starts_with('/')) out += '/';
  return safe_location(out + std::string(url));
}

// --- error mapping ------------------------------------------------------------------

namespace {

const char* const kSharesTail = "\n\nThe full error message is:\n";

std::string child_name(const CapContextError& e) {
  return util::quote_output(e.name().value_or(""), true);
}

// The first match wins, so an error class derived from another one listed here must be tested
// before its base. The returned code decides the answer: with one, error_response sends the text
// as plain text; without one, it sends the 500 answer.
Humanized humanize_error(const Error& e) {
  const std::string type = e.type_name();
  if (dynamic_cast<const EmptyPathnameComponentError*>(&e))
    return {"The webapi does not allow empty pathname components, i.e. a double slash", 400};
  if (dynamic_cast<const ExistingChildError*>(&e))
    return {"There was already a child by that name, and you asked me to not replace it.", 409};
  if (auto* n = dynamic_cast<const NoSuchChildError*>(&e))
    return {"No such child: " + util::quote_output(n->name(), false), 404};
  if (dynamic_cast<const NotEnoughSharesError*>(&e))
    return {std::string("NotEnoughSharesError: This indicates that some servers were unavailable, "
                        "or that shares have been lost to server departure, hard drive failure, "
                        "or disk corruption. You should perform a filecheck on this object to "
                        "learn more.") +
                kSharesTail + e.message(),
            410};
  if (dynamic_cast<const NoSharesError*>(&e))
    return {std::string("NoSharesError: no shares could be found. Zero shares usually indicates a "
                        "corrupt URI, or that no servers were connected, but it might also "
                        "indicate severe corruption. You should perform a filecheck on this "
                        "object to learn more.") +
                kSharesTail + e.message(),
            410};
  // This error and the blacklist's are recognised by the text of their type name. Renaming either
  // type without changing the string here would silently drop its own status and message.
  if (type == "orvanta.mutable.common.UnrecoverableFileError")
    return {
        "UnrecoverableFileError: the directory (or mutable file) could not be retrieved, "
        "because there were insufficient good shares. This might indicate that no servers "
        "were connected, insufficient servers were connected, the URI was corrupt, or that "
        "shares have been lost due to server departure, hard drive failure, or disk "
        "corruption. You should perform a filecheck on this object to learn more.",
        410};
  if (auto* u = dynamic_cast<const MustNotBeUnknownRWError*>(&e)) {
    std::string first = "MustNotBeUnknownRWError: an operation to add a child named " +
                        child_name(*u) +
                        " to a directory was given an unknown cap in a write slot.\n";
    // Both answers are a 400 with the same first line; only the advice differs, since a directory
    // that must be immutable cannot take a write cap.
    if (u->must_be_immutable())
      return {first +
                  "If the cap is actually an immutable readcap, then using a webapi server that "
                  "supports a later version of Quarn may help.\n\nIf you are using the webapi "
                  "directly, then specifying an immutable readcap in the read slot (ro_uri) of "
                  "the JSON PROPDICT, and omitting the write slot (rw_uri), would also work in "
                  "this case.",
              400};
    return {first +
                "Using a webapi server that supports a later version of Quarn may help.\n\nIf "
                "you are using the webapi directly, specifying a readcap in the read slot "
                "(ro_uri) of the JSON PROPDICT, as well as a writecap in the write slot if "
                "desired, would also work in this case.",
            400};
  }
  if (auto* d = dynamic_cast<const MustBeDeepImmutableError*>(&e))
    return {"MustBeDeepImmutableError: a cap passed to this operation for the child named " +
                child_name(*d) +
                ", needed to be immutable but was not. Either the cap is being added to an "
                "immutable directory, or it was originally retrieved from an immutable "
                "directory as an unknown cap.",
            400};
  if (auto* r = dynamic_cast<const MustBeReadonlyError*>(&e))
    return {"MustBeReadonlyError: a cap passed to this operation for the child named '" +
                child_name(*r) +
                "', needed to be read-only but was not. The cap is being passed in a read slot "
                "(ro_uri), or was retrieved from a read slot as an unknown cap.",
            400};
  // The blacklist's error carries "Access Prohibited: <reason>" as its text.
  if (type == "orvanta.blacklist.FileProhibited") return {e.message(), 403};
  // The thrower of a WebError has already chosen text and status, so both are passed on as they
  // are.
  if (auto* w = dynamic_cast<const WebError*>(&e)) return {w->message(), w->code()};
  if (dynamic_cast<const FileTooLargeError*>(&e)) return {"FileTooLargeError: " + e.message(), 413};
  return {e.message(), std::nullopt};
}

}  // namespace

// Exceptions outside the Error family have no mapping, so their text comes back without a code and
// they end as a 500.
Humanized humanize_exception(const std::exception& e) {
  if (auto* err = dynamic_cast<const Error*>(&e)) return humanize_error(*err);
  return {e.what(), std::nullopt};
}

// The pointer must not be null, because rethrowing a null exception_ptr is undefined. Rethrowing
// is the way to get at the exception's type.
Humanized humanize_failure(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const std::exception& e) {
    return humanize_exception(e);
  } catch (...) {
    return {"a failure that is not an exception", std::nullopt};
  }
}

std::string failure_type(std::exception_ptr failure) { return slog::exception_info(failure).type; }

namespace {

// Mapping an error can itself throw, for example while its message is built. That second failure
// is logged, and the original one falls back to its plain reason with no code, so the client still
// gets an answer.
Humanized humanize_logged(std::exception_ptr failure) {
  try {
    return humanize_failure(failure);
  } catch (...) {
    slog::log_message(
        "orvanta:web:humanize-failure-error",
        {{"message", "exception in humanize_failure"}, {"argument_type", failure_type(failure)}});
    return {slog::exception_info(failure).reason, std::nullopt};
  }
}

Response plain(int status, std::string text) {
  return Response::with_body(status, "text/plain;charset=utf-8", Bytes(std::move(text)));
}

// A request without an Accept header counts as accepting HTML. The header is searched as text and
// quality values are not weighed; "application/json" alone gives false and so a plain-text error.
bool accepts_html(const QuarnVeskRequest& req) {
  auto accept = req.http.headers.get("Accept");
  if (!accept) return true;
  return accept->find("*/*") != std::string_view::npos ||
         accept->find("text/*") != std::string_view::npos ||
         accept->find("text/html") != std::string_view::npos;
}

}  // namespace

// Method, target, type and reason are escaped for HTML, since request text can turn up in each of
// them. The plain-text form below needs no escaping, but its target is censored just the same.
Response unmapped_error_response(const QuarnVeskRequest& req, std::exception_ptr failure) {
  slog::ExceptionInfo info = slog::exception_info(failure);
  if (accepts_html(req)) {
    std::string page =
        "<!DOCTYPE html>\n<html><head><title>Exception</title></head><body>\n"
        "<h1>Exception</h1>\n<p>While handling " +
        platform::web::html_escape(req.method()) + " " +
        platform::web::html_escape(censor_target(req.http.target)) + ":</p>\n<pre>" +
        platform::web::html_escape(info.type) + ": " + platform::web::html_escape(info.reason) +
        "</pre>\n</body></html>\n";
    return Response::with_body(500, "text/html; charset=utf-8", Bytes(std::move(page)));
  }
  return plain(500, "Failure while handling " + req.method() + " " +
                        censor_target(req.http.target) + ":\n" + info.type + ": " + info.reason +
                        "\n");
}

Response error_response(const QuarnVeskRequest& req, std::exception_ptr failure) {
  Humanized h = humanize_logged(failure);
  if (h.code) return plain(*h.code, std::move(h.text));
  return unmapped_error_response(req, failure);
}

// --- render and lookup wrappers -----------------------------------------------------

namespace {

bool is_cancellation(std::exception_ptr failure, const QuarnVeskRequest& req) {
  // Once the request is cancelled, whatever the handler throws while it unwinds counts as
  // cancellation, even an error of another type.
  if (req.http.cancelled()) return true;
  try {
    std::rethrow_exception(failure);
  } catch (const boost::system::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The numbers are positions in the RenderResult variant. Reordering or inserting an alternative
// there would mislabel the log entries without a compile error.
const char* outcome_word(const RenderResult& r) {
  switch (r.index()) {
    case 0:
      return "empty";
    case 1:
      return "text";
    case 2:
      return "bytes";
    case 3:
      return "redirect";
    case 4:
      return "resource";
    case 5:
      return "response";
    default:
      return "failure";
  }
}

slog::Json request_fields(const QuarnVeskRequest& req, std::string_view handler) {
  return {{"uri", censor_target(req.http.target)},
          {"method", req.method()},
          {"handler", std::string(handler)}};
}

// Renders the 500 answer of a failed lookup.
class UnmappedFailure : public Resource {
 public:
  // A lookup has to answer with a resource, so the failure is stored until rendering, when the
  // request's Accept header decides the form of the answer.
  explicit UnmappedFailure(std::exception_ptr failure) : failure_(std::move(failure)) {}
  bool is_leaf() const override { return true; }
  asio::awaitable<RenderResult> render(QuarnVeskRequest& req) override {
    co_return unmapped_error_response(req, failure_);
  }

 private:
  std::exception_ptr failure_;
};

}  // namespace

// The returned closure is a coroutine that reads `handler` and `fn` from the closure itself and
// not from its own frame. The RenderFn must therefore outlive each call it started, and so must
// the request, which is held by reference.
RenderFn render_exception(std::string handler, RenderFn fn) {
  return [handler = std::move(handler),
          fn = std::move(fn)](QuarnVeskRequest& req) -> asio::awaitable<RenderResult> {
    // A marked request runs the bare renderer: no action is logged, and an exception reaches the
    // caller unmapped.
    if (req.marks.contains(DONT_APPLY_EXTRA_PROCESSING)) co_return co_await fn(req);
    slog::Action action =
        slog::Action::start("orvanta:web:common-render", request_fields(req, handler));
    RenderResult result;
    std::exception_ptr failure;
    try {
      result = co_await fn(req);
      // A renderer can fail by throwing or by returning an exception_ptr. Both end up in
      // `failure`, so the code below treats them alike.
      if (auto* f = std::get_if<std::exception_ptr>(&result)) failure = *f;
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // A cancelled request gets no error answer: the action is closed and the exception goes on
      // to the caller.
      if (is_cancellation(failure, req)) {
        action.log("orvanta:web:common-render:cancelled");
        action.finish();
        std::rethrow_exception(failure);
      }
      // The type only: a message can quote a capability.
      action.log("orvanta:web:common-render:failure", {{"exception", failure_type(failure)}});
      action.finish();
      co_return error_response(req, failure);
    }
    action.log(std::string("orvanta:web:common-render:") + outcome_word(result));
    action.finish();
    co_return result;
  };
}

// The two views and the request are not copied, so they must stay valid until the awaitable has
// finished.
asio::awaitable<std::shared_ptr<Resource>> exception_to_child(QuarnVeskRequest& req,
                                                              std::string_view name,
                                                              std::string_view handler,
                                                              ChildLookup lookup) {
  std::string censored = censor_target(req.http.target);
  slog::Json fields = request_fields(req, handler);
  // The segment being looked up may be a capability, so its name is logged only when censoring
  // left the target exactly as it was. Any difference, even in the spelling of the query, hides
  // the name.
  fields["name"] = censored == req.http.target ? std::string(name) : std::string(kCensored);
  slog::Action action = slog::Action::start("orvanta:web:common-getChild", std::move(fields));
  std::shared_ptr<Resource> child;
  std::exception_ptr failure;
  try {
    child = co_await lookup();
  } catch (...) {
    failure = std::current_exception();
  }
  if (failure) {
    if (is_cancellation(failure, req)) {
      action.finish();
      std::rethrow_exception(failure);
    }
    action.log("orvanta:web:common-getChild:failure", {{"exception", failure_type(failure)}});
    action.finish();
    Humanized h = humanize_logged(failure);
    // A mapped failure becomes a fixed page with its status; one without a code is rendered later
    // by UnmappedFailure as a 500.
    if (h.code)
      co_return std::make_shared<platform::web::FixedResource>(
          *h.code, "text/html; charset=utf-8", platform::web::error_page(*h.code, "Error", h.text));
    co_return std::make_shared<UnmappedFailure>(failure);
  }
  // A lookup that finds nothing returns null. It is replaced before the logging below dereferences
  // it, so callers get a resource and not a null pointer.
  if (!child) child = platform::web::not_found_resource();
  // typeid gives the type of the actual resource because it is applied to a reference to a
  // polymorphic object, not to the pointer.
  const Resource& r = *child;
  action.log("orvanta:web:common-getChild:result",
             {{"result", boost::core::demangle(typeid(r).name())}});
  action.finish();
  co_return child;
}

// The key is stored in upper case to match the lookup in render(), so "json" and "JSON" are one
// format and a second registration replaces the first.
void MultiFormatResource::add_format(std::string name, RenderFn fn) {
  renderers_[ascii_upper(name)] = std::move(fn);
}

asio::awaitable<RenderResult> MultiFormatResource::render(QuarnVeskRequest& req) {
  // With neither an argument nor a default the format is HTML, so a resource without an HTML
  // renderer must set a default.
  std::optional<std::string> t = get_arg(req, format_argument_, format_default_);
  std::string name = t ? ascii_upper(*t) : "HTML";
  auto it = renderers_.find(name);
  // An argument given as empty text is refused with 400 and does not fall back to the default.
  if (it == renderers_.end() || (t && t->empty())) {
    std::string detail = "Unknown " + format_argument_ + " value: " + repr(t.value_or(""));
    co_return Response::with_body(400, "text/html; charset=utf-8",
                                  Bytes(platform::web::error_page(400, "Bad Format", detail)));
  }
  co_return co_await it->second(req);
}

// The header is set through the request because the page itself is returned as plain text, which
// carries no content type.
std::string html_answer(QuarnVeskRequest& req, const platform::web::html::Markup& page) {
  req.set_header("Content-Type", "text/html; charset=utf-8");
  return page.str();
}

platform::web::html::Node hidden(std::string_view name, std::string_view value) {
  platform::web::html::Node n("input");
  n.attr("type", "hidden").attr("name", name).attr("value", value);
  return n;
}

platform::web::html::Node submit(std::string_view label) {
  platform::web::html::Node n("input");
  n.attr("type", "submit").attr("value", label);
  return n;
}

platform::web::html::Node cell(std::string_view text) {
  platform::web::html::Node td("td");
  td.text(text);
  return td;
}

// An absent value and an empty one both give empty text, so a caller that must tell them apart has
// to test the optional itself.
std::string text_of(const std::optional<Bytes>& b) { return b ? to_text(*b) : std::string(); }
std::string text_of(const URIPtr& u) { return u ? to_text(u->to_string()) : std::string(); }

// Adds the static files built into the program as children of `resource`, so they are served
// without reading the disk.
void add_static_children(Resource& resource) {
  platform::web::add_embedded_children(resource, embedded::web_static_files());
}

}  // namespace orvanta::web
