/*
 * Defines the schemas of the three remote interfaces that a client and the helper use for an
 * upload, and converts HelperUploadResults to and from the record that carries it. Each interface
 * is registered on the first call of its function, and RIHelper calls RICHKUploadHelper, which
 * calls RIEncryptedUploadable, so asking for the outermost registers the inner ones first.
 * to_value and from_value are linked only by the field name strings, which have to match on both
 * sides. The writer sends an absent value as none, while the reader checks kinds as it goes and
 * ends in a ValueError at the first field it can't accept.
 */
#include "orvanta/immutable/helper_interfaces.h"

#include <limits>
#include <string>
#include <utility>

#include "platform/rpc/schema.h"

namespace orvanta::immutable {

namespace s = platform::rpc::schema;
using platform::rpc::Constraint;
using platform::rpc::Value;

namespace {

const char kSuffix[] = ".protocols.quarn-vesk.org";

// The ceiling is the signed 64-bit maximum, 2^63 - 1, although sizes are held as uint64_t in the
// results.
Constraint Offset() { return s::Int(0, std::numeric_limits<int64_t>::max()); }
Constraint Version() { return s::DictOf(s::Bytes(), s::Any()); }
// Only the type name is given to the schema, so the fields inside the record are checked later, by
// from_value.
Constraint Results() { return s::Copyable(std::string(HELPER_UPLOAD_RESULTS_TYPE)); }

// A read answer: a few pieces that together hold at most what was asked
// (checked by the helper); the limits here only bound the frame.
constexpr size_t kMaxReadPieces = 64;

// Being noreturn, a failed check ends the caller too, so code after a line such as `if
// (!v.is_dict()) malformed(...)` can rely on the kind just tested.
[[noreturn]] void malformed(std::string_view what) {
  throw ValueError("malformed helper upload results: " + std::string(what));
}

// Tests presence, not the value: a count of 0 travels as 0, and only an empty optional becomes
// none.
template <typename T>
Value optional_value(const std::optional<T>& v) {
  if (!v) return Value();
  return Value(*v);
}

Value extension_value(const ExtensionMap& data) {
  Value::Entries entries;
  entries.reserve(data.size());
  for (const auto& [key, value] : data) {
    Value v = std::holds_alternative<uint64_t>(value) ? Value(std::get<uint64_t>(value))
                                                      : Value(std::get<Bytes>(value));
    entries.emplace_back(Value(key), std::move(v));
  }
  return Value::dict(std::move(entries));
}

// Inverse of extension_value: integers and bytes are the two kinds accepted, and if a key occurs
// twice the later entry wins.
ExtensionMap extension_map(const Value& v) {
  if (!v.is_dict()) malformed("uri_extension_data is not a dict");
  ExtensionMap out;
  for (const auto& [key, value] : v.entries()) {
    if (!key.is_text()) malformed("uri_extension_data key is not text");
    std::string name(key.as_text());
    if (value.is_int()) {
      out[name] = value.as_uint();
    } else if (value.is_bytes()) {
      out[name] = Bytes(value.as_bytes());
    } else {
      malformed("uri_extension_data value is neither an integer nor bytes");
    }
  }
  return out;
}

constexpr int64_t kMaxBuckets = static_cast<int64_t>(MAX_BUCKETS);

ShareNum share_number(const Value& n) {
  if (!n.is_int()) malformed("share number is not an integer");
  int64_t i = n.as_int();
  // Share numbers count from zero, so the bound is exclusive: with 10 buckets, 9 passes and 10 is
  // refused. optional_count below admits 10, because a count may cover every bucket.
  if (i < 0 || i >= kMaxBuckets) malformed("share number out of range");
  return ShareNum(i);
}

std::set<ShareNum> share_numbers(const Value& v) {
  if (!v.is_set()) malformed("servermap value is not a set");
  std::set<ShareNum> out;
  for (const Value& n : v.items()) out.insert(share_number(n));
  return out;
}

// A missing field (null pointer) and an explicit none both read as nullopt, so a sender may leave
// the field out. The other optional readers follow the same rule.
std::optional<uint64_t> optional_uint(const Value* v, std::string_view name) {
  if (!v || v->is_none()) return std::nullopt;
  if (!v->is_int()) malformed(std::string(name) + " is not an integer");
  return v->as_uint();
}

std::optional<int> optional_count(const Value* v, std::string_view name) {
  if (!v || v->is_none()) return std::nullopt;
  if (!v->is_int()) malformed(std::string(name) + " is not an integer");
  int64_t i = v->as_int();
  if (i < 0 || i > kMaxBuckets) malformed(std::string(name) + " out of range");
  // The range check above keeps this narrowing lossless, as long as kMaxBuckets itself fits in an
  // int.
  return static_cast<int>(i);
}

std::optional<Bytes> optional_bytes(const Value* v, std::string_view name) {
  if (!v || v->is_none()) return std::nullopt;
  if (!v->is_bytes()) malformed(std::string(name) + " is not bytes");
  return Bytes(v->as_bytes());
}

}  // namespace

// The four encoding parameters start at 1, so the schema refuses a zero in any of them, while a
// read may have offset 0 or length 0.
const platform::rpc::RemoteInterface& RIEncryptedUploadable() {
  static const platform::rpc::RemoteInterface& i = platform::rpc::register_interface(
      std::string("RIEncryptedUploadable") + kSuffix,
      {
          {"get_size", {}, Offset()},
          {"get_all_encoding_parameters",
           {},
           s::TupleOf({s::Int(1, kMaxBuckets), s::Int(1, kMaxBuckets), s::Int(1, kMaxBuckets),
                       s::Int(1, std::numeric_limits<int64_t>::max())})},
          {"read_encrypted",
           {{"offset", Offset()}, {"length", Offset()}},
           s::ListOf(s::Bytes(), kMaxReadPieces)},
          {"close", {}, s::Nothing()},
      });
  return i;
}

// The registered name lacks the "CHK" of the function's name. Peers see the registered string, and
// RIHelper's schema takes it through name(), so renaming the function leaves the protocol alone
// but editing the string changes it.
const platform::rpc::RemoteInterface& RICHKUploadHelper() {
  static const platform::rpc::RemoteInterface& i = platform::rpc::register_interface(
      std::string("RIUploadHelper") + kSuffix,
      {
          {"get_version", {}, Version()},
          {"upload",
           {{"reader", s::RemoteInterfaceRef(RIEncryptedUploadable().name())}},
           Results()},
      });
  return i;
}

// The storage index must have exactly STORAGE_INDEX_SIZE bytes, since minimum and maximum are
// equal. Both halves of the upload_chk answer are optional separately, so the schema alone doesn't
// enforce that exactly one is set; that rule rests with the code that builds and reads the answer.
const platform::rpc::RemoteInterface& RIHelper() {
  static const platform::rpc::RemoteInterface& i = platform::rpc::register_interface(
      std::string("RIHelper") + kSuffix,
      {
          {"get_version", {}, Version()},
          {"upload_chk",
           {{"storage_index", s::Bytes(STORAGE_INDEX_SIZE, STORAGE_INDEX_SIZE)}},
           s::TupleOf({s::Optional(Results()),
                       s::Optional(s::RemoteInterfaceRef(RICHKUploadHelper().name()))})},
      });
  return i;
}

Value HelperUploadResults::to_value() const {
  Value::Entries timing_entries;
  for (const auto& [name, seconds] : timings) timing_entries.emplace_back(Value(name), seconds);

  // The two maps mirror each other: share 3 on servers A and B is {3: {A, B}} here, and appears in
  // the servermap as {A: {3}, B: {3}}. Each is written as it stands, with no check that they
  // agree.
  Value::Entries sharemap_entries;
  for (const auto& [shnum, ids] : sharemap) {
    Value::Items items(ids.begin(), ids.end());
    sharemap_entries.emplace_back(Value(shnum.value()), Value::set(std::move(items)));
  }

  Value::Entries servermap_entries;
  for (const auto& [id, shnums] : servermap) {
    Value::Items items;
    for (ShareNum n : shnums) items.emplace_back(n.value());
    servermap_entries.emplace_back(Value(id), Value::set(std::move(items)));
  }

  platform::rpc::Copyable record{std::string(HELPER_UPLOAD_RESULTS_TYPE), {}};
  auto& st = record.state;
  st.emplace_back("timings", Value::dict(std::move(timing_entries)));
  st.emplace_back("sharemap", Value::dict(std::move(sharemap_entries)));
  st.emplace_back("servermap", Value::dict(std::move(servermap_entries)));
  st.emplace_back("file_size", optional_value(file_size));
  st.emplace_back("ciphertext_fetched", optional_value(ciphertext_fetched));
  st.emplace_back("uri", optional_value(uri));
  st.emplace_back("preexisting_shares", optional_value(preexisting_shares));
  st.emplace_back("pushed_shares", optional_value(pushed_shares));
  st.emplace_back("uri_extension_hash", optional_value(uri_extension_hash));
  // An extension map that is present but empty is sent as an empty dict, not none, so it reads
  // back as present.
  st.emplace_back("uri_extension_data",
                  uri_extension_data ? extension_value(*uri_extension_data) : Value());
  st.emplace_back("verifycapstr", optional_value(verifycapstr));
  return Value(std::move(record));
}

// Fields are looked up by name, so their order is irrelevant and unknown ones are ignored. The
// result is built in a local, so a throw leaves the caller with no half-filled record.
HelperUploadResults HelperUploadResults::from_value(const Value& v) {
  if (!v.is_copyable()) malformed("not a copyable record");
  const platform::rpc::Copyable& record = v.as_copyable();
  if (record.type_name != HELPER_UPLOAD_RESULTS_TYPE) malformed("copyable of another type");

  HelperUploadResults out;
  if (const Value* t = record.get("timings"); t && !t->is_none()) {
    if (!t->is_dict()) malformed("timings is not a dict");
    for (const auto& [name, seconds] : t->entries()) {
      if (!name.is_text()) malformed("timing name is not text");
      double value = 0;
      if (seconds.kind() == Value::Kind::Float) {
        value = seconds.as_float();
      } else if (seconds.is_int()) {
        value = static_cast<double>(seconds.as_int());
      } else {
        malformed("timing is not a number");
      }
      out.timings[std::string(name.as_text())] = value;
    }
  }

  if (const Value* m = record.get("sharemap"); m && !m->is_none()) {
    if (!m->is_dict()) malformed("sharemap is not a dict");
    // A sharemap with a value that is not a set is dropped whole instead of failing the record.
    // With {0: {A}, 1: text}, share 0 is stored, share 1 stops the loop, and the clear below
    // removes share 0 again, leaving an empty map. A bad share number or server id met before that
    // point still throws.
    bool older = false;
    for (const auto& [shnum, ids] : m->entries()) {
      if (!ids.is_set()) {
        older = true;
        break;
      }
      // Indexing creates the entry even when the set is empty, so such a share is kept with no
      // servers.
      std::set<Bytes>& servers = out.sharemap[share_number(shnum)];
      for (const Value& id : ids.items()) {
        if (!id.is_bytes()) malformed("server id is not bytes");
        servers.insert(Bytes(id.as_bytes()));
      }
    }
    if (older) out.sharemap.clear();
  }

  if (const Value* m = record.get("servermap"); m && !m->is_none()) {
    if (!m->is_dict()) malformed("servermap is not a dict");
    for (const auto& [id, shnums] : m->entries()) {
      if (!id.is_bytes()) malformed("server id is not bytes");
      // Unlike the sharemap, a value here that is not a set is an error, thrown by share_numbers.
      out.servermap[Bytes(id.as_bytes())] = share_numbers(shnums);
    }
  }

  out.file_size = optional_uint(record.get("file_size"), "file_size");
  out.ciphertext_fetched = optional_uint(record.get("ciphertext_fetched"), "ciphertext_fetched");
  out.uri = optional_bytes(record.get("uri"), "uri");
  out.preexisting_shares = optional_count(record.get("preexisting_shares"), "preexisting_shares");
  out.pushed_shares = optional_count(record.get("pushed_shares"), "pushed_shares");
  out.uri_extension_hash = optional_bytes(record.get("uri_extension_hash"), "uri_extension_hash");
  if (const Value* d = record.get("uri_extension_data"); d && !d->is_none())
    out.uri_extension_data = extension_map(*d);
  out.verifycapstr = optional_bytes(record.get("verifycapstr"), "verifycapstr");
  return out;
}

}  // namespace orvanta::immutable
