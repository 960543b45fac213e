/*
 * Builds the command table for a storage grid's command-line client and holds the handlers behind
 * most of its entries. A command's options object parses and checks the arguments, then its
 * handler resolves alias-based names to a capability plus a path, turns these into a node URL,
 * sends the request with do_http and returns the process exit status. The aliases and the node URL
 * come from the options object, which the handlers share with their helpers. The status command
 * goes its own way: it reads the node's URL and token from the node directory, fetches two JSON
 * pages and hands them to format_status. The exported formatting functions at the end turn given
 * data into text and do no input or output of their own.
 */
#include "orvanta/scripts/file_store.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <set>

#include "orvanta/scripts/aliases.h"
#include "orvanta/scripts/cli_http.h"
#include "orvanta/scripts/command.h"
#include "orvanta/scripts/cp.h"
#include "orvanta/scripts/local_io.h"
#include "orvanta/uri.h"
#include "orvanta/util/abbreviate.h"
#include "orvanta/util/encodingutil.h"
#include "orvanta/util/fileutil.h"
#include "platform/sys/browser.h"
#include "platform/web/base64.h"

namespace orvanta::scripts {

namespace fs = std::filesystem;
using Json = platform::structlog::Json;
using Opts = platform::options::Options;

namespace {

// One mebibyte, the size of the heap buffer that get() reuses for each read, so memory use does
// not grow with the size of the file.
constexpr size_t kGetBlock = 1 << 20;

// A file-store command's options with its positional arguments, between
// `min` and `max` of them.
class ArgsOptions : public FileStoreOptions {
 public:
  // Both bounds are inclusive: 0 and 1 make a single optional argument, 2 and 2 demand exactly
  // two.
  ArgsOptions(std::string synopsis_tail, size_t min, size_t max)
      : tail_(std::move(synopsis_tail)), min_(min), max_(max) {}
  // A fixed synopsis, when one was set, wins over the text put together from the usage prefix and
  // this command's tail.
  std::string synopsis() const override {
    if (fixed_synopsis()) return *fixed_synopsis();
    return usage_prefix() + tail_;
  }
  // The count is checked before anything is stored. Handlers rely on it: they index args()[0] or
  // args()[1] without a test wherever the command's minimum guarantees that the argument is there.
  void parse_args(std::vector<std::string> args) override {
    if (args.size() < min_ || args.size() > max_) throw UsageError("Wrong number of arguments.");
    args_ = std::move(args);
  }
  const std::vector<std::string>& args() const { return args_; }
  // For arguments that may be left out: an index past the end gives nullopt instead of reading
  // outside the vector.
  std::optional<std::string> arg(size_t i) const {
    return i < args_.size() ? std::optional<std::string>(args_[i]) : std::nullopt;
  }

 private:
  std::string tail_;
  size_t min_, max_;
  std::vector<std::string> args_;
};

// A --format option accepting the given formats in any letter case.
class FormatOptions : public ArgsOptions {
 public:
  // The formats must be given in upper case, because post_options compares an upper-case copy of
  // the user's value with them.
  FormatOptions(std::string tail, size_t min, size_t max, std::set<std::string> formats)
      : ArgsOptions(std::move(tail), min, max), formats_(std::move(formats)) {}
  // Checks the value without changing it. With SDMF and MDMF allowed, "mdmf" is compared as "MDMF"
  // and accepted, but handlers still see "mdmf" and send it on in that spelling. A missing option
  // passes unchecked.
  void post_options() override {
    if (const auto& f = value("format")) {
      std::string upper = *f;
      // The cast to unsigned char matters: toupper is undefined for negative values, which a plain
      // char can hold for non-ASCII bytes.
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      if (!formats_.contains(upper)) throw UsageError(*f + " is an invalid format");
    }
    ArgsOptions::post_options();
  }

 private:
  std::set<std::string> formats_;
};

// Casting to a reference throws std::bad_cast when the object is of another type, so a handler
// wrapped by guarded() must be registered with a factory that makes ArgsOptions or a class derived
// from it.
ArgsOptions& as_args(Opts& o) { return dynamic_cast<ArgsOptions&>(o); }

// The reference points into r, so r has to outlive it.
const std::string& cap_of(const ResolvedPath& r) { return std::get<std::string>(r.rootcap); }

// "uri/<cap>", and "/<path>" when the path is not empty.
std::string target_url(const FileStoreOptions& o, const ResolvedPath& r) {
  // The text is joined without a separator, so node_url() has to end with "/". The capability is
  // quoted as one URL component, while the path goes through escape_path.
  std::string url = o.node_url() + "uri/" + url_quote(cap_of(r));
  if (!r.path.empty()) url += "/" + escape_path(r.path);
  return url;
}

ResolvedPath resolve(const FileStoreOptions& o, std::string_view arg) {
  // DEFAULT_ALIAS is handed over for arguments that name no alias themselves.
  return get_alias(o.aliases(), arg, DEFAULT_ALIAS);
}

std::string last_segment(std::string_view path) {
  // "a/b" gives "b", a name without a slash comes back whole, and "a/" gives an empty string.
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Runs a handler, printing a QuarnError (an unknown alias among them) to
// standard error with exit status 1.
WorkerHandler guarded(int (*handler)(ArgsOptions&)) {
  // The handler pointer is captured by value because the returned function runs long after this
  // call. Exceptions other than QuarnError pass through to the caller.
  return [handler](Opts& options) {
    ArgsOptions& o = as_args(options);
    try {
      return handler(o);
    } catch (const QuarnError& e) {
      e.display(o.err());
      return 1;
    }
  };
}

// --- mkdir -----------------------------------------------------------------

int do_mkdir(ArgsOptions& o) {
  std::string format_arg;
  // Starts with "&" because both URLs below already carry "?t=mkdir". The format stays empty when
  // the option is absent, which leaves the choice to the node.
  if (const auto& f = o.value("format")) format_arg = "&format=" + url_quote(*f);
  std::string url;
  std::optional<ResolvedPath> where;
  if (auto arg = o.arg(0)) where = resolve(o, *arg);
  // Without an argument, or with one that resolves to an empty path, there is no name to create,
  // so the request asks for a directory that is not linked anywhere.
  if (!where || where->path.empty()) {
    url = o.node_url() + "uri?t=mkdir" + format_arg;
  } else {
    std::string path = where->path;
    // One trailing slash is dropped so that "docs/" creates "docs" rather than sending a path with
    // an empty last segment.
    if (path.ends_with('/')) path.pop_back();
    url = o.node_url() + "uri/" + url_quote(cap_of(*where)) + "/" + escape_path(path) + "?t=mkdir" +
          format_arg;
  }
  HttpResponse resp = do_http("POST", url);
  if (check_http_error(resp, o.err())) return 1;
  // The response body is the new directory's capability, printed without surrounding whitespace.
  o.out() << util::quote_output(strip(resp.read().as_chars()), false) << "\n";
  return 0;
}

// --- aliases ---------------------------------------------------------------

std::string alias_file(const FileStoreOptions& o) {
  return (fs::path(o.node_directory()) / "private" / "aliases").string();
}

// The alias argument without one trailing ":", or the message refusing it.
std::optional<std::string> new_alias(ArgsOptions& o, std::string& alias) {
  // Alias is an output parameter that is filled in even when the name is refused. Only one colon
  // is removed: "work:" becomes "work", while "work::" becomes "work:" and is left for
  // check_alias_name to judge.
  alias = o.args()[0];
  if (alias.ends_with(':')) alias.pop_back();
  if (auto refused = check_alias_name(alias)) return refused;
  if (o.aliases().contains(alias)) return "Alias " + util::quote_output(alias) + " already exists!";
  return std::nullopt;
}

// Stores a capability the user already has; no request goes to the node.
int add_alias(ArgsOptions& o) {
  std::string alias;
  if (auto refused = new_alias(o, alias)) {
    o.err() << *refused << "\n";
    return 1;
  }
  std::string cap;
  try {
    // Parsing and printing again stores the capability as the parser writes it, not as it was
    // typed. The text is copied into cap within this statement, while the temporary it comes from
    // is still alive.
    cap = std::string(from_string_dirnode(o.args()[1])->to_string().as_chars());
  } catch (const AssertionError&) {
    o.err() << "error: the capability given for " << util::quote_output(alias)
            << " is not a directory capability\n";
    return 1;
  }
  add_line_to_aliasfile(o.aliases(), alias_file(o), alias, cap);
  o.out() << "Alias " << util::quote_output(alias) << " added\n";
  return 0;
}

// The name is checked before the request, so a refused alias does not leave behind a new directory
// that nobody has a name for.
int create_alias(ArgsOptions& o) {
  std::string alias;
  if (auto refused = new_alias(o, alias)) {
    o.err() << *refused << "\n";
    return 1;
  }
  HttpResponse resp = do_http("POST", o.node_url() + "uri?t=mkdir");
  if (check_http_error(resp, o.err())) return 1;
  // The capability is stripped because it becomes part of one line in the alias file, where a
  // stray newline would break the entry.
  std::string cap(strip(resp.read().as_chars()));
  add_line_to_aliasfile(o.aliases(), alias_file(o), alias, cap);
  o.out() << "Alias " << util::quote_output(alias) << " created\n";
  return 0;
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx. The two
// bytes C3 A9 count as 1. Characters that a terminal draws two cells wide also count as 1.
size_t display_width(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Collects both forms of each capability first, then prints either all of it as JSON or one form
// as a table. With --json the --readonly-uri flag has no effect, since the output carries both.
int list_aliases(ArgsOptions& o) {
  Json data = Json::object();
  size_t width = 0;
  for (const auto& [name, cap] : o.aliases()) {
    auto dircap = from_string_dirnode(cap);
    data[name] = {{"readwrite", std::string(dircap->to_string().as_chars())},
                  {"readonly", std::string(dircap->get_readonly()->to_string().as_chars())}};
    // The column width is measured on the quoted form of the names, so it has to be found in this
    // first pass, before a row is printed.
    width = std::max(width, display_width(util::quote_output(name)));
  }
  if (o.flag("json")) {
    platform::structlog::DumpOptions dump;
    dump.indent = 4;
    o.out() << platform::structlog::dumps(data, dump) << "\n";
    return 0;
  }
  std::string key = o.flag("readonly-uri") ? "readonly" : "readwrite";
  for (const auto& [name, forms] : data.items()) {
    size_t w = display_width(name);
    // Names are right-aligned. The comparison guards the subtraction: both values are unsigned, so
    // a name wider than the column would otherwise ask for an enormous run of spaces.
    o.out() << std::string(width > w ? width - w : 0, ' ') << name << ": "
            << forms[key].get<std::string>() << "\n";
  }
  return 0;
}

// --- ls --------------------------------------------------------------------

bool has_control_characters(std::string_view s) {
  // Tab and newline count as control characters too, as does DEL (0x7f). Bytes of 0x80 and above
  // get past this loop and are judged by the UTF-8 check below.
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  try {
    util::normalize(s);
  } catch (const ValueError&) {
    return true;  // not UTF-8
  }
  return false;
}

// A missing key and a value that is not a string both give an empty string, so callers can use
// empty() as the test for "no such capability".
std::string json_text(const Json& data, const char* key) {
  auto it = data.find(key);
  if (it == data.end() || !it->is_string()) return {};
  return it->get<std::string>();
}

// Prefers the "linkcrtime" kept under "quarn" and falls back to the plain "ctime". Each level is
// checked for its type, so odd metadata gives no time instead of an exception.
std::optional<double> link_time(const Json& data) {
  auto md = data.find("metadata");
  if (md == data.end() || !md->is_object()) return std::nullopt;
  auto q = md->find("quarn");
  if (q != md->end() && q->is_object()) {
    auto t = q->find("linkcrtime");
    if (t != q->end() && t->is_number()) return t->get<double>();
  }
  auto t = md->find("ctime");
  if (t != md->end() && t->is_number()) return t->get<double>();
  return std::nullopt;
}

// Fetches the JSON description of one object and prints a row for each child, or a single row when
// the object is not a directory. Exit status 2 means not found, 1 an answer that could not be
// shown in full, and other HTTP failures return their own status code.
int list(ArgsOptions& o) {
  std::string where = o.arg(0).value_or("");
  // One trailing slash is dropped before resolving, so "work:docs/" and "work:docs" ask for the
  // same URL.
  if (where.ends_with('/')) where.pop_back();
  ResolvedPath r = resolve(o, where);
  HttpResponse resp = do_http("GET", target_url(o, r) + "?t=json");
  if (resp.status() == 404) {
    o.err() << "No such file or directory\n";
    return 2;
  }
  if (resp.status() != 200) {
    o.err() << format_http_error("Error during GET", resp) << "\n";
    // A status of 0 is turned into 3, because returning it unchanged would report success.
    return resp.status() == 0 ? 3 : resp.status();
  }
  Bytes body = resp.read();
  if (o.flag("json")) {
    // The raw body is written to the terminal only when it is printable ASCII; otherwise it goes
    // to standard error in quoted form and the command fails.
    if (util::is_printable_ascii(body)) {
      o.out() << body.as_chars() << "\n";
      return 0;
    }
    o.err() << "The JSON response contained unprintable characters:\n"
            << util::quote_output(body) << "\n";
    return 1;
  }
  Json parsed;
  try {
    parsed = platform::structlog::loads(body);
    // The rest of the function indexes parsed[0] and parsed[1] freely, so the shape is settled
    // here. The ValueError is meant for the handler just below, which reports it like a syntax
    // error.
    if (!parsed.is_array() || parsed.size() != 2 || !parsed[0].is_string() ||
        !parsed[1].is_object())
      throw ValueError("expected [node type, data]");
  } catch (const platform::Error& e) {
    o.err() << "error: " << e.message() << "\nCould not parse JSON response:\n"
            << util::quote_output(body) << "\n";
    return 1;
  }

  std::vector<std::pair<std::string, Json>> entries;
  if (parsed[0] == "dirnode") {
    auto children = parsed[1].find("children");
    if (children != parsed[1].end() && children->is_object())
      for (const auto& [name, child] : children->items()) entries.emplace_back(name, child);
  } else {
    // A lone object is wrapped in the same [type, data] form as a child, so the loop below treats
    // both alike. Its name is the last part of the path, which is empty when a capability was
    // given with no path.
    Json data = parsed[1];
    if (!data.contains("metadata")) data["metadata"] = Json::object();
    entries.emplace_back(last_segment(r.path), Json::array({parsed[0], data}));
  }
  // The order is by bytes, not by language rules: "B" comes before "a".
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });

  // Taken once, so all rows are measured against the same moment when choosing between a year and
  // a time of day.
  double now = static_cast<double>(std::time(nullptr));
  bool any_unknown = false;
  std::vector<std::vector<std::string>> rows;
  for (const auto& [name, child] : entries) {
    // A child of the wrong shape is not an error: its type becomes empty and its data an empty
    // object, so it is listed as unknown.
    std::string type = child.is_array() && !child.empty() && child[0].is_string()
                           ? child[0].get<std::string>()
                           : "";
    Json data =
        child.is_array() && child.size() > 1 && child[1].is_object() ? child[1] : Json::object();
    std::string ro = json_text(data, "ro_uri"), rw = json_text(data, "rw_uri");
    bool dir = type == "dirnode", file = type == "filenode";
    if (!dir && !file) any_unknown = true;
    // "?" remains for unknown objects and for files whose size is missing or not an integer.
    std::string size = "?";
    if (dir) {
      size = "-";
    } else if (file) {
      auto s = data.find("size");
      if (s != data.end() && s->is_number_integer()) size = s->dump();
    }
    std::vector<std::string> row;
    if (o.flag("long")) {
      // Four letters for kind, read, write and directory. A directory with both capabilities gives
      // "drwx"; a file with only a read capability gives "-r--".
      std::string mode = dir ? "d" : file ? "-" : "?";
      mode += ro.empty() ? "-" : "r";
      mode += rw.empty() ? "-" : "w";
      mode += dir ? "x" : "-";
      row.push_back(mode);
      row.push_back(size);
      row.push_back(ls_time_text(link_time(data), now));
    }
    std::string suffix;
    // The first match wins, so a writable directory gets "/" and not "*". The star marks a file
    // for which a write capability is known.
    if (o.flag("classify")) suffix = dir ? "/" : !file ? "?" : !rw.empty() ? "*" : "";
    row.push_back(name + suffix);
    // The strongest capability known is shown: the write capability if there is one, else the read
    // capability, which may be empty.
    if (o.flag("uri")) row.push_back(!rw.empty() ? rw : ro);
    if (o.flag("readonly-uri")) row.push_back(util::quote_output(ro.empty() ? "-" : ro, false));
    rows.push_back(std::move(row));
  }

  // A line that cannot be shown raw goes to standard error in quoted form and sets the exit status
  // to 1, but the listing carries on with the remaining lines.
  int status = 0;
  bool unprintable = false;
  for (const std::string& line : align_columns(rows)) {
    // Names with control characters never reach the terminal raw.
    if (has_control_characters(line)) {
      o.err() << util::quote_output(line) << "\n";
      unprintable = true;
      status = 1;
    } else {
      o.out() << line << "\n";
    }
  }
  if (unprintable)
    o.err() << "\nThis listing included files whose names could not be converted to the terminal"
               "\noutput encoding. Their names are shown using backslash escapes and in quotes.\n";
  if (any_unknown)
    o.err() << "\nThis listing included unknown objects. Using a webapi server that supports"
               "\na later version of Quarn may help.\n";
  return status;
}

// --- get -------------------------------------------------------------------

int get(ArgsOptions& o) {
  const std::string& from = o.args()[0];
  std::optional<std::string> to = o.arg(1);
  // "-" has to be handled before the path is made absolute, or it would turn into the name of an
  // ordinary file.
  if (to == "-") to.reset();
  if (to) to = util::argv_to_abspath(*to);
  ResolvedPath r = resolve(o, from);
  HttpResponse resp = do_http("GET", target_url(o, r));
  if (resp.status() != 200 && resp.status() != 201) {
    o.err() << format_http_error("Error during GET", resp) << "\n";
    return 1;
  }
  try {
    // The body goes from the socket into this buffer and on to the file.
    std::vector<char> block(kGetBlock);
    if (to) {
      LocalTarget target(*to);
      // A read of zero bytes marks the end of the body. An error in the body arrives as
      // HttpBodyError instead, which leaves the loop before commit() is reached, so a partial
      // download is not committed.
      while (size_t n = resp.read_into(block.data(), block.size()))
        target.write(BytesView(block.data(), n));
      target.commit();
      // This message goes to standard error, as do all others here, leaving standard output to the
      // file's own bytes.
      o.err() << from << " retrieved and written to " << *to << "\n";
    } else {
      // Output to standard output cannot be taken back: if the body fails halfway, the blocks
      // already written stay there and only the exit status tells.
      while (size_t n = resp.read_into(block.data(), block.size()))
        o.out().write(block.data(), static_cast<std::streamsize>(n));
      o.out().flush();
    }
  } catch (const HttpBodyError& e) {
    e.display(o.err());
    return 1;
  }
  return 0;
}

// --- put -------------------------------------------------------------------

// The DER form of the RSA private key in a PEM file, as URL-safe base64.
std::string private_key_argument(const std::string& path) {
  Bytes pem = util::read(path);
  // The memory BIO reads straight from pem without copying it, so pem is declared first and is
  // therefore destroyed after the BIO.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(
      BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  // With a null callback OpenSSL takes the last argument as the passphrase, so an encrypted key
  // does not make it stop and ask at the terminal.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, const_cast<char*>("")), EVP_PKEY_free);
  if (!key) throw ValueError("the private key file does not hold a PEM private key");
  if (EVP_PKEY_base_id(key.get()) != EVP_PKEY_RSA)
    throw ValueError("the private key file does not hold an RSA key");
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      EVP_PKEY2PKCS8(key.get()), PKCS8_PRIV_KEY_INFO_free);
  // Given a null pointer, i2d allocates the buffer itself, which is why it is released with
  // OPENSSL_free. A failed PKCS#8 conversion is mapped to -1, so the one test below covers both
  // steps.
  unsigned char* der = nullptr;
  int n = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : -1;
  if (n <= 0) throw ValueError("the private key cannot be encoded");
  Bytes bytes(der, static_cast<size_t>(n));
  OPENSSL_free(der);
  std::string text = platform::web::base64_encode(bytes);
  // "+" and "/" have meanings of their own in URLs, and put() places this text in the query
  // without quoting it.
  for (char& c : text) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return text;
}

// Sends a local file or standard input to one of three kinds of URL: the bare "uri" for an
// unlinked file, a mutable file's own capability, or a path below a directory.
int put(ArgsOptions& o) {
  std::optional<std::string> from = o.arg(0), to = o.arg(1);
  if (from == "-") from.reset();
  if (from) from = util::argv_to_abspath(*from);
  bool mutable_ = o.flag("mutable");
  std::optional<std::string> key;
  if (const auto& key_path = o.value("private-key-path")) {
    // Refused before the key file is opened. Only the --mutable flag counts here; asking for a
    // mutable type through --format does not satisfy it.
    if (!mutable_) {
      o.err() << "error: Can only supply a private key for mutables.\n";
      return 1;
    }
    key = private_key_argument(*key_path);
  }

  std::string url;
  if (!to) {
    // These two prefixes mark a target given directly as a capability, so it is used as it stands
    // and does not go through alias lookup.
    url = o.node_url() + "uri";
  } else if (to->starts_with("URI:MDMF:") || to->starts_with("URI:SSK:")) {
    url = o.node_url() + "uri/" + url_quote(*to);
  } else {
    ResolvedPath r = resolve(o, *to);
    if (r.path.starts_with('/')) {
      // The suggestion drops the first slash of the argument as typed: "work:/a" becomes "work:a".
      std::string suggestion = *to;
      suggestion.erase(suggestion.find('/'), 1);
      o.err() << "Error: The remote filename must not start with a slash\n"
              << "Please try again, perhaps with " << util::quote_output(suggestion) << "\n";
      return 1;
    }
    url = o.node_url() + "uri/" + url_quote(cap_of(r)) + "/" + escape_path(r.path);
  }
  // Parts are gathered first so that the separator depends only on position: --mutable with
  // --format=SDMF gives "?mutable=true&format=SDMF", and no options leave the URL bare.
  std::vector<std::string> query;
  if (mutable_) query.push_back("mutable=true");
  if (key) query.push_back("private-key=" + *key);
  if (const auto& f = o.value("format")) query.push_back("format=" + url_quote(*f));
  for (size_t i = 0; i < query.size(); ++i) url += (i == 0 ? "?" : "&") + query[i];

  // The response is held in an optional because it is made in one of two branches and used after
  // both. The file or spooled input lives only inside its branch, so do_http must have finished
  // with the body when it returns.
  std::optional<HttpResponse> resp;
  if (from) {
    std::ifstream file(*from, std::ios::binary);
    if (!file) throw OSError(errno, *from);
    resp.emplace(do_http("PUT", url, &file));
  } else {
    if (!o.quiet()) o.err() << "waiting for file data on stdin..\n" << std::flush;
    SpooledInput input(o.in());
    resp.emplace(do_http("PUT", url, input.body()));
  }
  if (resp->status() != 200 && resp->status() != 201) {
    o.err() << format_http_error("Error", *resp) << "\n";
    return 1;
  }
  // The status text goes to standard error, so a script can take the capability alone from
  // standard output.
  o.err() << format_http_success(*resp) << "\n";
  o.out() << util::quote_output(resp->read(), false) << "\n";
  return 0;
}

// --- unlink ----------------------------------------------------------------

int unlink(ArgsOptions& o) {
  ResolvedPath r = resolve(o, o.args()[0]);
  // With an empty path the URL would name the root capability itself rather than an entry in a
  // directory, so it is refused before any request. The message uses o.name() because "unlink" and
  // "rm" share this handler.
  if (r.path.empty()) {
    o.err() << "\n'quarn " << o.name()
            << "' can only unlink directory entries, so a path must be given.\n";
    return 1;
  }
  HttpResponse resp = do_http("DELETE", target_url(o, r));
  if (resp.status() != 200) {
    o.err() << format_http_error("ERROR", resp) << "\n";
    return 1;
  }
  o.out() << format_http_success(resp) << "\n";
  return 0;
}

// --- mv and ln -------------------------------------------------------------

// The JSON answer for a URL with "?t=json", or none on any failure.
std::optional<Json> get_json(const std::string& url) {
  // Meant for questions where failure just means "cannot tell": HTTP errors and unreadable JSON
  // are folded into nullopt without a message.
  try {
    HttpResponse resp = do_http("GET", url + "?t=json");
    if (resp.status() < 200 || resp.status() > 299) return std::nullopt;
    return platform::structlog::loads(resp.read());
  } catch (const platform::Error&) {
    return std::nullopt;
  }
}

// The read-only capability of the directory holding the link, if it can be
// found.
std::optional<std::string> parent_identity(const FileStoreOptions& o, const ResolvedPath& r) {
  // Cuts the last part off the path: "a/b/c" asks about "a/b", and "c" asks about the root itself.
  // The read-only capability is used for comparison because a directory reached once by its write
  // capability and once by its read capability still shows the same one.
  ResolvedPath parent = r;
  size_t slash = r.path.rfind('/');
  parent.path = slash == std::string::npos ? "" : r.path.substr(0, slash);
  std::optional<Json> j = get_json(target_url(o, parent));
  if (!j || !j->is_array() || j->size() != 2 || (*j)[0] != "dirnode" || !(*j)[1].is_object())
    return std::nullopt;
  std::string ro = json_text((*j)[1], "ro_uri");
  if (ro.empty()) return std::nullopt;
  return ro;
}

// Links the object under its new name first and, for a move, deletes the old link afterwards, so a
// failure between the two leaves the object reachable. Exit status 1 means the link was not made;
// 2 means it was made but deleting the original failed.
int move_or_link(ArgsOptions& o, bool move) {
  ResolvedPath from = resolve(o, o.args()[0]);
  std::string from_url = target_url(o, from);
  HttpResponse resp = do_http("GET", from_url + "?t=json");
  if (resp.status() < 200 || resp.status() > 299) {
    o.err() << format_http_error("Error", resp) << "\n";
    return 1;
  }
  std::string cap;
  try {
    Json j = platform::structlog::loads(resp.read());
    if (j.is_array() && j.size() == 2 && j[1].is_object()) {
      // The write capability is preferred so that the new link grants the same access as the old
      // one; the read capability serves when that is all there is.
      cap = json_text(j[1], "rw_uri");
      if (cap.empty()) cap = json_text(j[1], "ro_uri");
    }
  } catch (const platform::Error&) {
  }
  // Catches both a well-formed answer without a capability and one that could not be parsed, since
  // the handler above deliberately leaves cap empty.
  if (cap.empty()) {
    o.err() << "Error: the node's answer names no capability for "
            << util::quote_output(o.args()[0]) << "\n";
    return 1;
  }

  ResolvedPath to = resolve(o, o.args()[1]);
  // A directory as target (a trailing "/", or an alias alone) receives the
  // link under FROM's name.
  if (to.path.empty() || to.path.ends_with('/')) to.path += last_segment(from.path);
  std::string to_url = o.node_url() + "uri/" + url_quote(cap_of(to)) + "/" + escape_path(to.path);

  // Replacing a link by itself and then deleting the original would lose it.
  if (move && last_segment(from.path) == last_segment(to.path)) {
    // The two extra requests are made only for moves whose final names agree, as links with
    // different names cannot be the same one. If either parent cannot be identified, the
    // comparison does not hold and the move goes on.
    std::optional<std::string> a = parent_identity(o, from), b = parent_identity(o, to);
    if (a && a == b) {
      o.err() << "Error: " << util::quote_output(o.args()[0]) << " and "
              << util::quote_output(o.args()[1]) << " name the same link; nothing was moved\n";
      return 1;
    }
  }

  // The body is the capability, so only a link is written and the content is not uploaded again.
  // "only-files" lets an existing file's link be replaced but not a directory's, which is the
  // conflict reported as 409 below.
  HttpResponse linked = do_http("PUT", to_url + "?t=uri&replace=only-files", Bytes(cap));
  if (linked.status() < 200 || linked.status() > 299) {
    if (linked.status() == 409) {
      o.err() << "Error: You can't overwrite a directory with a file\n";
    } else {
      o.err() << format_http_error("Error", linked) << "\n";
      if (move) o.err() << "NOT removing the original\n";
    }
    return 1;
  }
  if (move) {
    HttpResponse del = do_http("DELETE", from_url);
    if (del.status() < 200 || del.status() > 299) {
      o.err() << format_http_error("Error deleting original after move", del) << "\n";
      return 2;
    }
  }
  o.out() << "OK\n";
  return 0;
}

// Thin wrappers, because guarded() takes a plain function pointer with one parameter and cannot
// carry the flag.
int mv(ArgsOptions& o) { return move_or_link(o, true); }
int ln(ArgsOptions& o) { return move_or_link(o, false); }

// --- webopen ---------------------------------------------------------------

int webopen(ArgsOptions& o) {
  // Without an argument this stays the node's root URL, which opens the Welcome page.
  std::string url = o.node_url();
  if (auto arg = o.arg(0)) {
    ResolvedPath r = resolve(o, *arg);
    // A path of just "/" means the directory itself; clearing it keeps target_url from adding an
    // empty path after the capability.
    if (r.path == "/") r.path.clear();
    url = target_url(o, r);
  }
  if (o.flag("info")) url += "?t=info";
  // The returned value is the reason for failure, so an empty optional means the browser was
  // started.
  if (auto why = platform::sys::open_in_browser(url)) {
    o.err() << "No web browser was opened: " << *why << "\n";
    return 1;
  }
  return 0;
}

// --- status ----------------------------------------------------------------

class StatusOptions : public BaseOptions {
 public:
  StatusOptions() {
    add_flag("verbose", 'v', "Include publish, retrieve, mapupdate in ops");
    set_synopsis("Usage: quarn [global-options] status [options]");
    set_description("Various status information");
  }
};

// A type of its own lets status() turn failed requests into one message and exit status 2 while
// other errors pass through.
class StatusFailure : public QuarnError {
 public:
  using QuarnError::QuarnError;
};

Json post_json(const std::string& base, const std::string& page, const std::string& token) {
  // The token travels in the request body and not in the URL, quoted so that reserved characters
  // in it cannot split the form field.
  std::string body = "t=json&token=" + url_quote(token);
  Bytes answer;
  try {
    HttpResponse resp = do_http("POST", base + page + "?t=json", Bytes(body));
    if (resp.status() < 0) throw StatusFailure(resp.reason());
    answer = resp.read();
  } catch (const platform::Error& e) {
    throw StatusFailure("Failed to get json from '" + base + "': " + e.message());
  }
  Json j;
  try {
    j = platform::structlog::loads(answer);
  } catch (const platform::Error& e) {
    throw StatusFailure("Failed to get json from '" + base + "': " + e.message());
  }
  // JSON null parses without error but holds nothing to show, so it is reported as missing data.
  if (j.is_null()) throw StatusFailure("No data from '" + base + "'");
  return j;
}

// Works from the node directory alone, reading the token and the address from files there. Both
// are stripped, since a trailing newline would otherwise end up in the token or the URL.
int status(Opts& options) {
  std::string nodedir = global_node_directory(options);
  std::string token(
      strip(util::read((fs::path(nodedir) / "private" / "api_auth_token").string()).as_chars()));
  std::string url(strip(util::read((fs::path(nodedir) / "node.url").string()).as_chars()));
  // The page names passed below begin with "/", so the base must not end with one. The other
  // handlers do it the other way round, with the slash in node_url().
  if (url.ends_with('/')) url.pop_back();
  Json status_data, stats;
  try {
    status_data = post_json(url, "/status", token);
    stats = post_json(url, "/statistics", token);
  } catch (const StatusFailure& e) {
    options.err() << "failed to retrieve data: " << e.message() << "\n";
    return 2;
  }
  options.out() << format_status(status_data, stats, options.flag("verbose"));
  return 0;
}

// Follows the keys one level at a time and gives 0 as soon as a level is missing or is not an
// object. A name such as "uploader.bytes_uploaded" is a single key; its dot does not mean nesting.
double number_at(const Json& j, std::initializer_list<const char*> keys) {
  const Json* at = &j;
  for (const char* k : keys) {
    if (!at->is_object()) return 0;
    auto it = at->find(k);
    if (it == at->end()) return 0;
    at = &*it;
  }
  return at->is_number() ? at->get<double>() : 0;
}

// Whole numbers below 1e15 are printed in full, since %g would turn 1500000 into "1.5e+06". Others
// use %g, so 2.5 stays "2.5".
std::string number_text(double v) {
  char buf[64];
  if (v == std::floor(v) && std::fabs(v) < 1e15)
    std::snprintf(buf, sizeof buf, "%.0f", v);
  else
    std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

std::string text_at(const Json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  if (it == j.end()) return "";
  // Values that are not strings appear as their JSON text, so the number 5 gives "5" and null
  // gives "null".
  return it->is_string() ? it->get<std::string>() : it->dump();
}

// Each label is exactly five characters, the width of the type column, so callers print it without
// padding. A new label must keep that width.
std::string op_label(const std::string& type) {
  if (type == "upload") return " put ";
  if (type == "download") return " get ";
  if (type == "retrieve") return "retr ";
  if (type == "publish") return " pub ";
  if (type == "mapupdate") return "mapup";
  return " ??? ";
}

// Width counts code points, not bytes, so block characters and accented letters line up. Text that
// is already too wide is returned whole, never cut.
std::string pad(std::string s, size_t width, bool left = true) {
  size_t w = display_width(s);
  if (w >= width) return s;
  return left ? s + std::string(width - w, ' ') : std::string(width - w, ' ') + s;
}

std::string repeat(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Draws a line that meets the column separators: each separator in a table row is a space, a bar
// and a space, so here it is a dash, the crossing sign and a dash. Widths {2, 1} with "╙" and "╨"
// give "╙────╨──".
std::string rule(std::string_view first, std::string_view mid, const std::vector<int>& widths) {
  std::string out(first);
  out += "─";
  for (size_t i = 0; i < widths.size(); ++i) {
    if (i > 0) {
      out += "─";
      out += mid;
      out += "─";
    }
    out += repeat("─", widths[i]);
  }
  return out;
}

// One null answer covers a missing key, a value of another type and an empty array. The pointer
// leads into j, so it is valid only while j lives unchanged.
const Json* nonempty_list(const Json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  if (it == j.end() || !it->is_array() || it->empty()) return nullptr;
  return &*it;
}

}  // namespace

// Two passes: the first finds each column's width and alignment, the second pads. Columns are
// right-aligned unless there is only one or some cell in them starts with "URI". Rows {"-", "a"}
// and {"12", "URI:x"} become " - a" and "12 URI:x", with trailing spaces removed. Rows may differ
// in length.
std::vector<std::string> align_columns(const std::vector<std::vector<std::string>>& rows) {
  size_t columns = 0;
  for (const auto& row : rows) columns = std::max(columns, row.size());
  std::vector<size_t> widths(columns, 0);
  std::vector<bool> left(columns, columns == 1);
  for (const auto& row : rows)
    for (size_t i = 0; i < row.size(); ++i) {
      widths[i] = std::max(widths[i], display_width(row[i]));
      if (row[i].starts_with("URI")) left[i] = true;
    }
  std::vector<std::string> lines;
  for (const auto& row : rows) {
    std::string line;
    for (size_t i = 0; i < row.size(); ++i) {
      if (i > 0) line += ' ';
      line += pad(row[i], widths[i], left[i]);
    }
    while (line.ends_with(' ')) line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string ls_time_text(std::optional<double> when, double now) {
  if (!when) return "-";
  // Rounding down rather than toward zero keeps times before 1970 in the right second: -0.5
  // becomes -1, not 0.
  std::time_t t = static_cast<std::time_t>(std::floor(*when));
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[64];
  // The limit is 180 days of 86400 seconds. Older links show the year in place of the hour and
  // minute; a time in the future gives a negative age and so takes the short form.
  const char* format = now - *when > 15552000 ? "%b %d  %Y" : "%b %d %H:%M";
  std::strftime(buf, sizeof buf, format, &local);
  return buf;
}

std::string progress_bar(double percent, int width) {
  // The clamp keeps out-of-range input inside the bar: 130 percent at width 10 gives 13 and is cut
  // to 10.
  int full = static_cast<int>(percent / 100 * width);
  full = std::clamp(full, 0, width);
  std::string out = repeat("█", full);
  // At a full bar there is no partial cell. The second test also keeps the count of spaces below
  // from going negative, which would become a huge unsigned size.
  if (percent < 100 && full < width) {
    // The fraction of the next cell picks one of eight block characters, from U+258F (thinnest)
    // down to U+2588 (full). For 25 percent at width 10, two cells are full, the fraction is 0.5,
    // and 9615 - 4 gives U+258B, followed by seven spaces.
    double frac = percent / (100.0 / width) - full;
    char32_t cp = 9615 - static_cast<int>(frac * 8);
    // U+2588 to U+258F, three bytes of UTF-8.
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
    out += std::string(width - full - 1, ' ');
  }
  return out;
}

// Builds the whole report as one string from the two JSON documents. Missing fields become zeros,
// empty text or an absent uptime, so an incomplete answer still gives a report.
std::string format_status(const Json& status, const Json& statistics, bool verbose) {
  std::string out;
  auto line = [&](const std::string& s) { out += s + "\n"; };
  const Json* stats =
      statistics.is_object() && statistics.contains("stats") ? &statistics["stats"] : nullptr;
  std::optional<double> uptime;
  if (stats && stats->is_object() && stats->contains("node.uptime") &&
      (*stats)["node.uptime"].is_number())
    uptime = (*stats)["node.uptime"].get<double>();
  line("Statistics (for last " + util::abbreviate_time(uptime) + "):");
  line("    uploaded " +
       util::abbreviate_space(number_at(statistics, {"counters", "uploader.bytes_uploaded"})) +
       " in " + number_text(number_at(statistics, {"counters", "uploader.files_uploaded"})) +
       " files");
  line("  downloaded " +
       util::abbreviate_space(number_at(statistics, {"counters", "downloader.bytes_downloaded"})) +
       " in " + number_text(number_at(statistics, {"counters", "downloader.files_downloaded"})) +
       " files");
  line("");

  if (const Json* active = nonempty_list(status, "active")) {
    line("Active operations:");
    line("╓ " + pad("type", 5) + " ╥ " + pad("storage index", 26) + " ╥ " + pad("progress", 22) +
         " ╥ status message");
    line(rule("╟", "╫", {5, 26, 22, 20}));
    for (const Json& op : *active) {
      std::string type = text_at(op, "type");
      std::string bar;
      if (type == "upload" || type == "download") {
        // An upload reports three stages, each a fraction from 0 to 1, and the bar shows their
        // mean: 1, 0.5 and 0 give 50 percent. A download has a single fraction.
        double total = type == "upload" ? (number_at(op, {"progress-hash"}) +
                                           number_at(op, {"progress-ciphertext"}) +
                                           number_at(op, {"progress-encode-push"})) /
                                              3 * 100
                                        : number_at(op, {"progress"}) * 100;
        char pct[32];
        std::snprintf(pct, sizeof pct, "%3.0f", total);
        // This fills the 22-column progress field exactly: 15 for the bar, 2 for the space and
        // bracket, 3 for the number and 2 for the closing part. Changing the bar's width means
        // changing the header and both rules as well.
        bar = pad(progress_bar(total, 15), 15) + " (" + pct + "%)";
      } else {
        bar = "???";
      }
      line("║ " + op_label(type) + " ║ " + text_at(op, "storage-index-string") + " ║ " + bar +
           " ║ " + text_at(op, "status"));
    }
    line(rule("╙", "╨", {5, 26, 22, 20}));
  } else {
    line("No active operations.");
  }

  const Json* recent = nonempty_list(status, "recent");
  if (!recent) {
    line("No recent operations.");
    return out;
  }
  line("");
  line("Recent operations:");
  // Holds pointers into status, which outlives this function's use of them, so the entries are not
  // copied.
  std::vector<const Json*> shown;
  size_t skipped = 0;
  for (const Json& op : *recent) {
    std::string type = text_at(op, "type");
    // Without verbose, other kinds of operation are counted rather than dropped silently; the
    // count feeds the hint at the end.
    if (verbose || type == "upload" || type == "download")
      shown.push_back(&op);
    else
      ++skipped;
  }
  // If everything was skipped, the table is left out and only the hint is printed.
  if (!shown.empty() || verbose) {
    line("╓ " + pad("type", 5) + " ╥ " + pad("storage index", 26) + " ╥ " + pad("size", 10) +
         " ╥ status message");
    for (const Json* op : shown) {
      std::string type = text_at(*op, "type");
      // For a mapupdate the size column carries its mode instead of a byte count.
      std::string size = type == "mapupdate"
                             ? text_at(*op, "mode")
                             : util::abbreviate_space(number_at(*op, {"total-size"}));
      line("║ " + op_label(type) + " ║ " + text_at(*op, "storage-index-string") + " ║ " +
           pad(size, 10) + " ║ " + text_at(*op, "status"));
    }
    line(rule("╙", "╨", {5, 26, 10, 20}));
  }
  if (!verbose && skipped > 0)
    line("   Skipped " + std::to_string(skipped) +
         " non-upload/download operations; use --verbose to see");
  return out;
}

// The order of the push_back calls is the order of the table. Each entry pairs a factory, which
// makes a fresh options object on every call, with the handler that receives that object.
CommandTable file_store_commands() {
  auto args = [](std::string tail, size_t min, size_t max, std::string description) {
    // Captures by value, because the factory outlives this call and the parameters it was built
    // from.
    return [=]() -> std::unique_ptr<Opts> {
      auto o = std::make_unique<ArgsOptions>(tail, min, max);
      o->set_description(description);
      return o;
    };
  };
  auto command = [](std::string name, std::string help, platform::options::Factory make,
                    int (*handler)(ArgsOptions&)) {
    Command c;
    c.name = std::move(name);
    c.help = std::move(help);
    c.make_options = std::move(make);
    // Wrapping here gives each handler registered through this helper the same QuarnError
    // reporting and the cast to ArgsOptions.
    c.on_worker = guarded(handler);
    return c;
  };

  CommandTable t;
  t.push_back(command(
      "mkdir", "Create a new directory, either unlinked or as a subdirectory.",
      [] {
        auto o = std::make_unique<FormatOptions>("[options] [REMOTE_DIR]", 0, 1,
                                                 std::set<std::string>{"SDMF", "MDMF"});
        o->add_option("format", 0, std::nullopt,
                      "Create a directory with the given format: SDMF or MDMF (case-insensitive)");
        o->set_description("Create a new directory, either unlinked or as a subdirectory.");
        return o;
      },
      do_mkdir));
  t.push_back(
      command("add-alias", "Add a new alias for an existing directory.",
              args("[options] ALIAS[:] DIRCAP", 2, 2, "Add a new alias for an existing directory."),
              add_alias));
  t.push_back(
      command("create-alias", "Create a new directory and add an alias for it.",
              args("[options] ALIAS[:]", 1, 1, "Create a new directory and add an alias for it."),
              create_alias));
  t.push_back(command(
      "list-aliases", "Display a table of all configured aliases.",
      [] {
        auto o = std::make_unique<ArgsOptions>("[options]", 0, 0);
        o->add_flag("readonly-uri", 0, "Show read-only dircaps instead of readwrite");
        o->add_flag("json", 0, "Show JSON output");
        o->set_description("Display a table of all configured aliases.");
        return o;
      },
      list_aliases));
  t.push_back(command(
      "ls", "List a directory.",
      [] {
        auto o = std::make_unique<ArgsOptions>("[options] [PATH]", 0, 1);
        o->add_flag("long", 'l', "Use long format: show file sizes, and timestamps.");
        o->add_flag("uri", 0, "Show file/directory URIs.");
        o->add_flag("readonly-uri", 0, "Show read-only file/directory URIs.");
        o->add_flag("classify", 'F', "Append '/' to directory names, and '*' to mutable.");
        o->add_flag("json", 0, "Show the raw JSON output.");
        o->set_description(
            "List the contents of some portion of the grid. If PATH is omitted, the 'quarn' "
            "alias is listed. The long format shows four letters: 'd' for a directory, '-' for "
            "a file and '?' for an unknown object, then 'r' when a read capability is known, "
            "'w' when a write capability is known and 'x' for a directory; then the size "
            "('-' for directories) and the time the link was made ('-' when unknown): the "
            "month, day and year for links older than six months, else the month, day, hour "
            "and minute.");
        return o;
      },
      list));
  t.push_back(command("get", "Retrieve a file from the grid.",
                      args("[options] REMOTE_FILE LOCAL_FILE", 1, 2,
                           "Retrieve a file from the grid and write it to the local file system. "
                           "If LOCAL_FILE is omitted or '-', the contents of the file are "
                           "written to stdout. A failed retrieval leaves an existing LOCAL_FILE "
                           "as it was."),
                      get));
  t.push_back(command(
      "put", "Upload a file into the grid.",
      [] {
        auto o = std::make_unique<FormatOptions>("[options] LOCAL_FILE REMOTE_FILE", 0, 2,
                                                 std::set<std::string>{"SDMF", "MDMF", "CHK"});
        o->add_flag("mutable", 'm',
                    "Create a mutable file instead of an immutable one (like --format=SDMF)");
        o->add_option("format", 0, std::nullopt,
                      "Create a file with the given format: SDMF and MDMF for mutable, CHK "
                      "(default) for immutable. (case-insensitive)");
        o->add_option(
            "private-key-path", 0, std::nullopt,
            "***Warning*** It is possible to use this option to spoil the normal security "
            "properties of mutable objects. It is also possible to corrupt or destroy data "
            "with this option. Most users will not need this option and can ignore it. For "
            "mutables only, this gives a file containing a PEM-encoded 2048 bit RSA private "
            "key to use as the signature key for the mutable. The private key must be handled "
            "at least as strictly as the resulting capability string. A single private key "
            "must not be used for more than one mutable.");
        o->set_description(
            "Upload a file into the grid, and print the capability string of the newly "
            "created file. If LOCAL_FILE is omitted or '-', the contents are read from stdin. "
            "If REMOTE_FILE is omitted, the new file is not linked into any directory. If "
            "REMOTE_FILE names an existing mutable file, that file is modified in place, "
            "whatever --mutable says.");
        return o;
      },
      put));
  // The cp entry arrives complete, with its own options and handler, so it does not pass through
  // the helper above.
  t.push_back(cp_command());
  const std::string unlink_help = "Remove a named file from its parent directory.";
  t.push_back(
      command("unlink", unlink_help, args("[options] REMOTE_FILE", 1, 1, unlink_help), unlink));
  t.push_back(command("rm", unlink_help, args("[options] REMOTE_FILE", 1, 1, unlink_help), unlink));
  t.push_back(command("mv", "Move a file within the grid.",
                      args("[options] FROM TO", 2, 2,
                           "Use 'quarn mv' to move files that are already on the grid elsewhere "
                           "on the grid, e.g., 'quarn mv alias:some_file alias:new_file'. If "
                           "TO names a directory, it must end with a '/': the file keeps its "
                           "name there. Moving a file onto itself is refused."),
                      mv));
  t.push_back(command("ln", "Make an additional link to an existing file or directory.",
                      args("[options] FROM_LINK TO_LINK", 2, 2,
                           "Use 'quarn ln' to make a second link to a file or directory that "
                           "is already on the grid; FROM_LINK and TO_LINK come in the order of "
                           "'cp'. The object itself is not copied."),
                      ln));
  t.push_back(command(
      "webopen", "Open a web browser to a grid file or directory.",
      [] {
        auto o = std::make_unique<ArgsOptions>("[options] [ALIAS:PATH]", 0, 1);
        o->add_flag("info", 'i', "Open the t=info page for the file");
        o->set_description(
            "Open a web browser to the contents of some file or directory on the grid. When "
            "run without arguments, open the Welcome page.");
        return o;
      },
      webopen));
  // Built by hand because the helper would wrap the handler in guarded(), whose cast to
  // ArgsOptions would throw for StatusOptions.
  Command s;
  s.name = "status";
  s.help = "Various status information.";
  s.make_options = [] { return std::make_unique<StatusOptions>(); };
  s.on_worker = status;
  t.push_back(std::move(s));
  return t;
}

}  // namespace orvanta::scripts
