/*
 * Matches a request to a route, authenticates it and turns it into calls on the storage server;
 * refusals travel as a thrown Refusal that handle() converts to a response. Checks run in a fixed
 * order: route, Authorization, secret headers, Accept, then the route's coroutine, which gets the
 * results bundled as a Call. allocate_buckets puts writers into the upload table, write_share_data
 * and abort_upload look them up there with the upload secret, and the close handler set in
 * create() takes them out. Share reads answer with a ShareSource that fetches pieces only as the
 * response is sent. The upload table has no lock because handle() stays on the loop thread.
 */
#include "orvanta/storage/http_server.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <limits>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "orvanta/errors.h"
#include "orvanta/storage/http_protocol.h"
#include "orvanta/storage/server.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/cputhreadpool.h"
#include "orvanta/util/hashutil.h"
#include "orvanta/util/log.h"
#include "platform/cbor/codec.h"
#include "platform/cbor/value.h"
#include "platform/cddl/schema.h"
#include "platform/structlog/action.h"
#include "platform/web/base64.h"
#include "platform/web/router.h"
#include "platform/web/spool.h"

namespace orvanta::storage {

namespace asio = boost::asio;
namespace web = platform::web;
namespace cbor = platform::cbor;
using cbor::Value;
using http::SecretKind;
using web::Response;
using web::trim_blanks;

// --- the upload table ------------------------------------------------------------

void UploadsInProgress::add(BytesView storage_index, int share_number, BytesView upload_secret,
                            std::shared_ptr<BucketWriter> writer) {
  // The raw pointer is taken before the move below, after which writer.get() would be null and the
  // reverse index would get a useless key.
  const BucketWriter* key = writer.get();
  uploads_[Bytes(storage_index)][share_number] = Entry{std::move(writer), Bytes(upload_secret)};
  // The reverse index lets remove() find the entry from the writer alone, which is what the close
  // handler has in hand.
  by_writer_[key] = {Bytes(storage_index), share_number};
}

// There are three outcomes: no writer at all, a writer with a wrong secret, and a writer with the
// right one. Callers need the first two apart, because write_share_data answers 404 to one and 401
// to the other.
UploadsInProgress::Found UploadsInProgress::find(BytesView storage_index, int share_number,
                                                 BytesView upload_secret) const {
  auto s = uploads_.find(Bytes(storage_index));
  if (s == uploads_.end()) return {};
  auto e = s->second.find(share_number);
  if (e == s->second.end()) return {};
  return {e->second.writer, util::timing_safe_compare(e->second.upload_secret, upload_secret)};
}

// A writer that was never added is ignored. The reverse entry goes last because its value supplies
// the two keys for the forward lookup.
void UploadsInProgress::remove(const BucketWriter& writer) {
  auto w = by_writer_.find(&writer);
  if (w == by_writer_.end()) return;
  auto s = uploads_.find(w->second.first);
  if (s != uploads_.end()) {
    s->second.erase(w->second.second);
    // An index without shares is dropped, so the outer map does not grow with finished uploads.
    if (s->second.empty()) uploads_.erase(s);
  }
  // Erasing by iterator does not touch the writer object, which may already be gone if the entry
  // erased above held its last reference.
  by_writer_.erase(w);
}

// --- requests ----------------------------------------------------------------------

namespace {

// A refusal with its status and body text (none: an empty body).
struct Refusal {
  int status;
  std::string text;
};

// Refusal is not derived from an exception class, so handlers such as the one for ValueError do
// not catch it; it unwinds to handle(), which answers with it.
[[noreturn]] void refuse(int status, std::string text = {}) {
  throw Refusal{status, std::move(text)};
}

Response refusal_response(const Refusal& r) {
  return r.text.empty() ? Response::empty(r.status) : Response::text(r.status, r.text);
}

Response cbor_response(int status, const Value& value) {
  return Response::with_body(status, std::string(http::CBOR_MIME_TYPE), cbor::encode(value));
}

// CBOR unsigned integers reach 2^64 - 1 while the storage calls take signed values.
// 9223372036854775807 passes and 9223372036854775808 is refused with 400 instead of turning
// negative.
int64_t to_int64(const Value& v) {
  uint64_t u = v.as_uint();
  if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    refuse(400, "Integer out of range");
  return static_cast<int64_t>(u);
}
Offset offset_of(const Value& v) { return static_cast<Offset>(to_int64(v)); }

// "['a', 'b']": the kinds as the message lists them.
std::string kind_list(const std::set<SecretKind>& kinds) {
  std::string out = "[";
  // The order comes from ALL_SECRET_KINDS and not from the set, so the text is the same whatever
  // order the headers came in. An empty set gives "[]".
  for (SecretKind k : http::ALL_SECRET_KINDS) {
    if (!kinds.contains(k)) continue;
    // A size above 1 means a kind already follows the opening bracket, so a separator is due.
    if (out.size() > 1) out += ", ";
    out += fmt::format("'{}'", http::secret_kind_name(k));
  }
  return out + "]";
}

// Reads the secret headers; refuses unless exactly `required` arrived.
std::map<SecretKind, Bytes> read_secrets(const web::Request& req,
                                         const std::vector<SecretKind>& required) {
  std::map<SecretKind, Bytes> got;
  for (std::string_view value : req.headers.get_all(http::SECRETS_HEADER)) {
    value = trim_blanks(value);
    size_t blank = value.find(' ');
    std::optional<SecretKind> kind;
    if (blank != std::string_view::npos) kind = http::parse_secret_kind(value.substr(0, blank));
    // Covers both a missing blank and an unknown kind. It has to come before the decoding, because
    // with no blank the value blank + 1 wraps to 0 and the whole header would be decoded as a
    // secret.
    if (!kind) refuse(400, "Bad X-Quarn-Authorization header values");
    Bytes secret;
    try {
      secret = web::base64_decode(value.substr(blank + 1));
    } catch (const ValueError&) {
      refuse(400, "Bad X-Quarn-Authorization header values");
    }
    if (secret.empty())
      refuse(400, fmt::format("Failed to decode secret {}", http::secret_kind_name(*kind)));
    // Lease secrets are checked here because Call later builds fixed-size lease types from them.
    // An upload secret may have any length but zero, and read_test_write checks the length of a
    // write enabler itself.
    if ((*kind == SecretKind::lease_renew || *kind == SecretKind::lease_cancel) &&
        secret.size() != 32)
      refuse(400, "Lease secrets must be 32 bytes long");
    // A repeated kind overwrites the earlier value, so the last header counts.
    got[*kind] = std::move(secret);
  }
  // Comparing whole sets refuses a surplus kind as well as a missing one. A route that lists no
  // secrets therefore refuses a request that carries one.
  std::set<SecretKind> expected(required.begin(), required.end()), received;
  for (const auto& [k, v] : got) received.insert(k);
  if (expected != received)
    refuse(400, fmt::format("Expected {} in X-Quarn-Authorization headers, got {}",
                            kind_list(expected), kind_list(received)));
  return got;
}

// A share read as answer body: pieces of READ_PIECE_SIZE from [pos, end).
class ShareSource final : public web::BodySource {
 public:
  using Reader = std::function<Bytes(uint64_t offset, uint64_t length)>;
  ShareSource(Reader read, uint64_t pos, uint64_t end)
      : read_(std::move(read)), pos_(pos), end_(end) {}
  // An empty optional ends the body. With 600000 bytes to send, the pieces are 262144, 262144 and
  // 75712 bytes long.
  asio::awaitable<std::optional<Bytes>> next() override {
    if (pos_ >= end_) co_return std::nullopt;
    uint64_t n = std::min<uint64_t>(HTTPServer::READ_PIECE_SIZE, end_ - pos_);
    Bytes piece = read_(pos_, n);
    if (piece.empty()) co_return std::nullopt;  // the share shrank or vanished
    // Advances by what was really read, so a short read is continued from the right place on the
    // next call.
    pos_ += piece.size();
    co_return piece;
  }

 private:
  Reader read_;
  uint64_t pos_;
  uint64_t end_;
};

// The answer for reading [0, length) of a share under the request's Range.
Response share_data_response(const web::Request& req, uint64_t length, ShareSource::Reader read) {
  Response r;
  r.headers.add("Content-Type", std::string(http::SHARE_DATA_MIME_TYPE));
  // The range is kept half open here, while the headers count the last byte in. For a share of 150
  // bytes, "bytes=100-199" gives first 100 and end 150, a Content-Range of 100-149 and a length of
  // 50.
  uint64_t first = 0, end = length;
  if (auto range_header = req.headers.get("Range")) {
    auto range = http::parse_range_header(*range_header);
    if (!range) refuse(416);
    first = range->first;
    // last + 1 would wrap at the largest 64-bit value.
    end = range->last < length ? range->last + 1 : length;
    // A range that starts at or past the end has nothing to send: with 150 bytes, "bytes=150-160"
    // clips to end 150 and becomes 204, without the headers gathered in r.
    if (first >= end) return Response::empty(204);
    r.status = 206;
    r.headers.add("Content-Range", http::content_range({first, end - 1}));
  }
  r.source = std::make_shared<ShareSource>(std::move(read), first, end);
  r.content_length = end - first;
  return r;
}

// What a route works with.
struct Call {
  // The references are valid while the route runs because handle() keeps the Call, the request and
  // the match in its own frame and awaits the route there.
  HTTPServer& self;
  web::Request& req;
  const web::RouteParams& params;
  std::map<SecretKind, Bytes> secrets;

  StorageServer& server() const { return self.storage_server(); }
  StorageIndex storage_index() const {
    // Decoding needs no error path here, since the router's "si" matcher has already accepted the
    // text.
    return StorageIndex(util::si_a2b(std::string_view(params.at("si"))));
  }
  // The optional is dereferenced unchecked because the "n" matcher let through only text that
  // parse_share_number accepts. A route that uses this must have {n} in its path.
  ShareNum share_number() const { return ShareNum(*http::parse_share_number(params.at("n"))); }
  // at() throws for a kind that the route does not list in its table entry; for a listed kind
  // read_secrets has made sure that it is present.
  const Bytes& secret(SecretKind k) const { return secrets.at(k); }
  LeaseRenewSecret renew_secret() const {
    return LeaseRenewSecret(secret(SecretKind::lease_renew));
  }
  LeaseCancelSecret cancel_secret() const {
    return LeaseCancelSecret(secret(SecretKind::lease_cancel));
  }
};

using RouteFn = asio::awaitable<Response> (*)(Call&);

}  // namespace

// One row of the route table. `secrets` is the exact set of secret kinds the request must carry,
// and `cbor_answer` makes handle() demand a fitting Accept header before `run` starts.
struct HTTPServer::Route {
  std::vector<SecretKind> secrets;
  bool cbor_answer = false;
  RouteFn run = nullptr;
};

namespace {

// Reads a CBOR body of at most `limit` bytes, then decodes it and checks it
// against `schema` on the CPU pool.
asio::awaitable<Value> read_cbor(Call& c, uint64_t limit, const platform::cddl::Schema& schema) {
  const HTTPServerOptions& options = c.self.options();
  // A request without a Content-Type is let through; only a header that names another type is
  // refused.
  if (auto type = c.req.headers.get("Content-Type");
      type && !web::iequals(trim_blanks(*type), http::CBOR_MIME_TYPE))
    refuse(415);
  // A declared length allows a refusal before any byte is read. Free space matters only for a body
  // long enough to be spooled, and an unknown amount of space refuses nothing.
  if (c.req.content_length) {
    if (*c.req.content_length > limit) refuse(413);
    if (*c.req.content_length >= options.spool_threshold) {
      auto space = c.server().get_available_space();
      if (space && *c.req.content_length > *space) refuse(413);
    }
  }
  std::filesystem::path dir = options.spool_dir;
  // With no spool directory configured, large bodies are spooled under the storage server's own
  // directory.
  if (dir.empty()) dir = c.server().storedir();
  web::SpooledBody body(options.spool_threshold, dir);
  for (;;) {
    Bytes piece = co_await c.req.body().read(HTTPServer::PIECE_SIZE);
    if (piece.empty()) break;
    // Counted again while reading, because a body may come without a declared length. The check
    // precedes the append, so no more than `limit` bytes are ever kept.
    if (body.size() + piece.size() > limit) refuse(413);
    body.append(piece);
  }
  auto [owner, bytes] = body.contents();
  const platform::cddl::Schema* checked = &schema;
  // The job carries `owner` along with the view of the bytes, so the data stays valid on the pool
  // thread. The schema goes by pointer and must outlive the job.
  auto job = [owner = owner, bytes = bytes, checked]() -> std::optional<Value> {
    Value v = cbor::decode(owner, bytes);
    checked->check(v);
    return v;
  };
  std::optional<Value> value;
  std::string failure;
  try {
    value = co_await util::defer_to_thread(std::move(job));
  } catch (const ValueError& e) {
    failure = e.what();
  }
  if (!value) refuse(400, failure);
  co_return std::move(*value);
}

// Copies a chosen part of the server's version map, so other entries that the server keeps there
// do not reach the client. The three limits and the application version must be present, as the
// pointers from find() are dereferenced directly.
asio::awaitable<Response> get_version(Call& c) {
  Value full = c.server().get_version();
  const Value* v1 = full.find(Value(Bytes(STORAGE_PROTOCOL_V1)));
  cbor::Map protocol;
  for (std::string_view key :
       {"maximum-immutable-share-size", "maximum-mutable-share-size", "available-space"}) {
    Value k{Bytes(key)};
    protocol.emplace_back(k, *v1->find(k));
  }
  Value app("application-version"_b);
  cbor::Map top;
  top.emplace_back(Value(Bytes(STORAGE_PROTOCOL_V1)), Value::map(std::move(protocol)));
  top.emplace_back(app, *full.find(app));
  co_return cbor_response(200, Value::map(std::move(top)));
}

asio::awaitable<Response> allocate_buckets(Call& c) {
  Value body =
      co_await read_cbor(c, HTTPServer::ALLOCATE_BODY_LIMIT, http::schemas().allocate_buckets);
  std::set<ShareNum> wanted;
  // The numbers arrive as a tagged set, so the tag is unwrapped first. The schema has bounded them
  // already, and the clamp leaves such values unchanged.
  for (const Value& n : body.at("share-numbers").tag_content().as_array())
    wanted.insert(ShareNum(static_cast<int64_t>(std::min<uint64_t>(n.as_uint(), 1u << 31))));
  int64_t allocated_size = to_int64(body.at("allocated-size"));
  StorageIndex si = c.storage_index();
  AllocateResult result =
      c.server().allocate_buckets(si, c.renew_secret(), c.cancel_secret(), wanted, allocated_size);
  std::vector<ShareNum> allocated;
  // Nothing suspends between the allocation and this loop, so no other request on the loop can see
  // a new writer that is not in the table yet. Shares the server already has get no writer and no
  // entry.
  for (auto& [n, writer] : result.writers) {
    c.self.uploads().add(si.view(), n.value(), c.secret(SecretKind::upload), writer);
    allocated.push_back(n);
  }
  Value answer = Value::map(
      {{"already-have", http::share_set({result.alreadygot.begin(), result.alreadygot.end()})},
       {"allocated", http::share_set(allocated)}});
  co_return cbor_response(200, answer);
}

asio::awaitable<Response> write_share_data(Call& c) {
  auto header = c.req.headers.get("Content-Range");
  std::optional<http::ByteRange> range;
  if (header) range = http::parse_content_range(*header);
  // A missing header and one that does not parse are refused alike, before the upload is looked
  // up.
  if (!range) refuse(416);
  StorageIndex si = c.storage_index();
  ShareNum n = c.share_number();
  auto found = c.self.uploads().find(si.view(), n.value(), c.secret(SecretKind::upload));
  if (!found.writer) refuse(404);
  if (!found.secret_matches) refuse(401);
  // A reference of its own keeps the writer alive across the awaits below, even when an abort
  // meanwhile drops it from the table.
  std::shared_ptr<BucketWriter> writer = found.writer;
  // Checked first, so the length below (last - first + 1) cannot wrap.
  if (range->last > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    throw DataTooLargeError("the range lies past the largest share");

  uint64_t offset = range->first;
  uint64_t remaining = range->length();
  bool complete = false;
  // The body is read from the connection into one buffer, never
  // zero-filled, and each piece written from there: a piece is what has
  // arrived, up to the buffer.
  const size_t room = static_cast<size_t>(std::min<uint64_t>(HTTPServer::PIECE_SIZE, remaining));
  std::unique_ptr<char[]> buffer(new char[room]);
  while (remaining > 0) {
    // Each read is capped at what remains of the range, so a body longer than its Content-Range
    // cannot write past it.
    const size_t n = co_await c.req.body().read_into(
        std::span<char>(buffer.get(), static_cast<size_t>(std::min<uint64_t>(room, remaining))));
    // The read may have suspended while another request aborted this upload, so the writer is
    // checked again before each write.
    if (writer->closed()) refuse(404);  // aborted meanwhile
    // Bytes written before the body ran out stay in the share, and a later PATCH can carry on
    // after them.
    if (n == 0) throw ValueError("the body is shorter than its Content-Range");
    try {
      complete = writer->write(static_cast<int64_t>(offset), BytesView(buffer.get(), n));
    } catch (const ConflictingWriteError&) {
      refuse(409);
    }
    offset += n;
    remaining -= n;
  }
  // Lists the gaps still to be filled, as half-open ranges. A share of 150 bytes that has received
  // 0-99 reports begin 100 and end 150; a complete one reports none.
  cbor::Array required;
  for (const auto& [start, length] : writer->required_ranges())
    required.push_back(Value::map({{"begin", start}, {"end", start + length}}));
  // An unfinished share only has its syncing started early and is answered at once, while a
  // finished one waits for its close, so 201 is sent only after the share is closed.
  if (!complete) {
    const asio::any_io_executor ex = co_await asio::this_coro::executor;
    writer->sync_ahead(c.server().syncs(), ex);
  } else {
    // Once begun, a close runs to its end even if the client leaves: its
    // share is whole, and a close cut between the move and the syncs would
    // leave the writer open on a share already in place.
    co_await asio::this_coro::reset_cancellation_state(
        [](asio::cancellation_type) { return asio::cancellation_type::none; });
    co_await writer->close(c.server().syncs());
  }
  co_return cbor_response(complete ? 201 : 200, Value::map({{"required", Value::array(required)}}));
}

// Tells three states apart: an open upload is aborted, a share that is stored or being closed
// gives 405, and a number the server knows nothing of gives 404.
asio::awaitable<Response> abort_upload(Call& c) {
  StorageIndex si = c.storage_index();
  ShareNum n = c.share_number();
  auto found = c.self.uploads().find(si.view(), n.value(), c.secret(SecretKind::upload));
  if (found.writer) {
    if (!found.secret_matches) refuse(401);
    if (found.writer->closed()) refuse(405);  // being closed: every byte is in
    // The local `found` still holds the writer here, so it survives the removal of its table entry
    // by the close handler.
    found.writer->abort();
    co_return Response::empty(200);
  }
  for (const auto& [number, path] : c.server().get_shares(si))
    if (number == n) refuse(405);
  refuse(404);
}

asio::awaitable<Response> list_immutable_shares(Call& c) {
  std::vector<ShareNum> numbers;
  for (const auto& [n, reader] : c.server().get_buckets(c.storage_index())) numbers.push_back(n);
  co_return cbor_response(200, http::share_set(numbers));
}

asio::awaitable<Response> read_immutable_share(Call& c) {
  std::shared_ptr<BucketReader> reader = c.server().get_bucket(c.storage_index(), c.share_number());
  if (!reader) refuse(404);
  // The closure owns the reader, because the pieces are read after this coroutine has returned.
  // The casts cannot overflow while the length fits a signed offset, as offsets stay below it.
  co_return share_data_response(c.req, reader->get_length(), [reader](uint64_t offset, uint64_t n) {
    return reader->read(static_cast<int64_t>(offset), static_cast<int64_t>(n));
  });
}

asio::awaitable<Response> add_or_renew_lease(Call& c) {
  StorageIndex si = c.storage_index();
  // A lease is only put on shares that exist, so an index without any is refused before the server
  // is asked to add one.
  if (c.server().get_shares(si).empty()) refuse(404);
  c.server().add_lease(si, c.renew_secret(), c.cancel_secret());
  co_return Response::empty(204);
}

// Shared by both corruption routes; the flag chooses where the share is looked up and which type
// label the advisory gets.
asio::awaitable<Response> advise_corrupt(Call& c, bool mutable_share) {
  StorageIndex si = c.storage_index();
  ShareNum n = c.share_number();
  bool held = false;
  if (mutable_share) {
    held = c.server().enumerate_mutable_shares(si).contains(n);
  } else {
    for (const auto& [number, path] : c.server().get_shares(si)) held = held || number == n;
  }
  if (!held) refuse(404);  // before the body is read
  Value body =
      co_await read_cbor(c, HTTPServer::CORRUPT_BODY_LIMIT, http::schemas().advise_corrupt_share);
  c.server().advise_corrupt_share(mutable_share ? "mutable"_b : "immutable"_b, si, n,
                                  Bytes(body.at("reason").as_text()));
  co_return Response::empty(200);
}

asio::awaitable<Response> advise_corrupt_immutable(Call& c) { return advise_corrupt(c, false); }
asio::awaitable<Response> advise_corrupt_mutable(Call& c) { return advise_corrupt(c, true); }

// Converts the whole checked body first and then makes a single storage call, so an out-of-range
// number in the last vector is refused before anything is written.
asio::awaitable<Response> read_test_write(Call& c) {
  Value body = co_await read_cbor(c, HTTPServer::READ_TEST_WRITE_BODY_LIMIT,
                                  http::schemas().mutable_read_test_write);
  TestAndWriteVectorsForShares vectors;
  for (const auto& [key, share] : body.at("test-write-vectors").as_map()) {
    TestAndWriteVectors& v =
        vectors[ShareNum(static_cast<int64_t>(std::min<uint64_t>(key.as_uint(), 1u << 31)))];
    // The protocol's test entries carry no operator, so each one becomes an equality test against
    // its specimen.
    for (const Value& t : share.at("test").as_array())
      v.test.push_back(TestVectorEntry{offset_of(t.at("offset")), offset_of(t.at("size")), "eq"_b,
                                       Bytes(t.at("specimen").as_bytes())});
    for (const Value& w : share.at("write").as_array())
      v.write.push_back({offset_of(w.at("offset")), Bytes(w.at("data").as_bytes())});
    // A null new-length leaves the field unset, which is distinct from a length of 0.
    if (const Value& len = share.at("new-length"); !len.is_null()) v.new_length = offset_of(len);
  }
  ReadVector read_vector;
  for (const Value& r : body.at("read-vector").as_array())
    read_vector.push_back({offset_of(r.at("offset")), offset_of(r.at("size"))});
  // An enabler of another length can match no slot's.
  const Bytes& enabler = c.secret(SecretKind::write_enabler);
  if (enabler.size() != WriteEnablerSecret::SIZE) refuse(401);
  SlotSecrets secrets{WriteEnablerSecret(enabler), c.renew_secret(), c.cancel_secret()};
  TestAndWriteResult result;
  try {
    // A failed test is not an error: the call returns with `applied` false and the read data is
    // still sent, so the client can see what the slot holds.
    result = c.server().slot_testv_and_readv_and_writev(c.storage_index(), secrets, vectors,
                                                        read_vector);
  } catch (const BadWriteEnablerError&) {
    refuse(401);
  }
  cbor::Map data;
  for (auto& [n, reads] : result.read_data) {
    cbor::Array items;
    for (Bytes& b : reads) items.emplace_back(std::move(b));
    data.emplace_back(n.value(), Value::array(std::move(items)));
  }
  co_return cbor_response(
      200, Value::map({{"success", result.applied}, {"data", Value::map(std::move(data))}}));
}

asio::awaitable<Response> read_mutable_share(Call& c) {
  std::shared_ptr<StorageServer::OpenSlotShare> share;
  try {
    share = c.server().open_mutable_share(c.storage_index(), c.share_number());
  } catch (const KeyError&) {
    refuse(404);
  }
  // The body is read after this coroutine returns, so the closure holds the server weakly. If it
  // has gone by then, the empty piece makes ShareSource end the body.
  std::weak_ptr<HTTPServer> weak = c.self.shared_from_this();
  co_return share_data_response(
      c.req, share->length, [weak, share](uint64_t offset, uint64_t size) {
        auto s = weak.lock();
        if (!s) return Bytes();
        return s->storage_server().read_mutable_share(*share, offset, size);
      });
}

asio::awaitable<Response> list_mutable_shares(Call& c) {
  auto shares = c.server().enumerate_mutable_shares(c.storage_index());
  co_return cbor_response(200,
                          http::share_set(std::vector<ShareNum>(shares.begin(), shares.end())));
}

const web::Router<HTTPServer::Route>& router() {
  // Built once on first use and shared by all servers in the process, which works because the rows
  // hold no server state.
  static const web::Router<HTTPServer::Route> r = [] {
    using K = SecretKind;
    web::Router<HTTPServer::Route> r;
    // The matchers decide whether a path fits at all, so malformed text gives 404 before any
    // handler runs. They also keep "/shares" apart from "/{n}", since "shares" is no share number.
    r.add_matcher("si", http::is_storage_index_text);
    r.add_matcher("n", [](std::string_view s) { return http::parse_share_number(s).has_value(); });
    std::string root(http::API_ROOT);
    r.add("GET", root + "/version", {{}, true, get_version});
    r.add("POST", root + "/immutable/{si}",
          {{K::lease_renew, K::lease_cancel, K::upload}, true, allocate_buckets});
    r.add("PATCH", root + "/immutable/{si}/{n}", {{K::upload}, true, write_share_data});
    r.add("PUT", root + "/immutable/{si}/{n}/abort", {{K::upload}, false, abort_upload});
    r.add("GET", root + "/immutable/{si}/shares", {{}, true, list_immutable_shares});
    r.add("GET", root + "/immutable/{si}/{n}", {{}, false, read_immutable_share});
    r.add("PUT", root + "/lease/{si}",
          {{K::lease_renew, K::lease_cancel}, false, add_or_renew_lease});
    r.add("POST", root + "/immutable/{si}/{n}/corrupt", {{}, false, advise_corrupt_immutable});
    r.add("POST", root + "/mutable/{si}/read-test-write",
          {{K::write_enabler, K::lease_renew, K::lease_cancel}, true, read_test_write});
    r.add("GET", root + "/mutable/{si}/{n}", {{}, false, read_mutable_share});
    r.add("GET", root + "/mutable/{si}/shares", {{}, true, list_mutable_shares});
    r.add("POST", root + "/mutable/{si}/{n}/corrupt", {{}, false, advise_corrupt_mutable});
    return r;
  }();
  return r;
}

}  // namespace

// --- the server ----------------------------------------------------------------------

std::shared_ptr<HTTPServer> HTTPServer::create(std::shared_ptr<StorageServer> server,
                                               Bytes swissnum, HTTPServerOptions options) {
  // Uses new because the constructor is private and std::make_shared could not call it.
  auto self = std::shared_ptr<HTTPServer>(
      new HTTPServer(std::move(server), std::move(swissnum), std::move(options)));
  // The storage server keeps this handler and is itself owned by the HTTPServer, so a strong
  // reference here would form a cycle that never frees either.
  std::weak_ptr<HTTPServer> weak = self;
  self->server_->register_bucket_writer_close_handler([weak](BucketWriter& writer) {
    if (auto s = weak.lock()) s->uploads_.remove(writer);
  });
  return self;
}

// The header value is computed from the member swissnum_, which is declared and so initialised
// before it; the parameter has been moved from by then.
HTTPServer::HTTPServer(std::shared_ptr<StorageServer> server, Bytes swissnum,
                       HTTPServerOptions options)
    : server_(std::move(server)),
      swissnum_(std::move(swissnum)),
      expected_authorization_(http::authorization_value(swissnum_)),
      options_(std::move(options)) {}

web::Handler HTTPServer::handler() {
  return [self = shared_from_this()](web::Request& req) { return self->handle(req); };
}

asio::awaitable<Response> HTTPServer::handle(web::Request& req) {
  PLATFORM_ASSERT_LOOP_THREAD(loop_check_);
  // Keeps the server alive while this coroutine is suspended, even if all other owners let go of
  // it.
  auto self = shared_from_this();
  using platform::structlog::Action;
  constexpr std::string_view kAction = "orvanta:storage:http-server:handle-request";
  platform::structlog::Json fields{{"method", req.method}, {"path", std::string(req.path())}};
  // Every client polls every server's version once a second.
  bool poll = req.method == "GET" && req.path() == std::string(http::API_ROOT) + "/version";
  auto action = poll ? Action::start_routine(kAction, std::move(fields))
                     : Action::start(kAction, std::move(fields));
  Response res;
  std::optional<Refusal> refusal;
  try {
    // Routing comes before authentication, so an unknown path gives 404 and a wrong method 405
    // even without an Authorization header.
    auto match = router().match(req.method, req.path());
    if (auto* miss = std::get_if<web::RouteMiss>(&match))
      refuse(*miss == web::RouteMiss::not_found ? 404 : 405);
    auto& found = std::get<web::Router<Route>::Match>(match);
    const Route& route = *found.handler;

    auto auth = req.headers.get("Authorization");
    // Bytes that are not valid UTF-8 are a malformed header, answered with 400; readable text that
    // does not match gets 401.
    if (auth && !cbor::is_valid_utf8(*auth)) refuse(400, "Bad Authorization header");
    if (!auth || !util::timing_safe_compare(BytesView(*auth), BytesView(expected_authorization_)))
      refuse(401, "Wrong Authorization header");
    // read_secrets runs only after the swissnum has matched, so its more telling messages go only
    // to clients that know it.
    Call call{*this, req, found.params, read_secrets(req, route.secrets)};
    // Checked before the route runs, so a client that cannot take the answer causes no change in
    // storage.
    if (route.cbor_answer && !http::accepts_cbor(req.headers.get("Accept"))) refuse(406);
    res = co_await route.run(call);
  } catch (const Refusal& r) {
    refusal = r;
  } catch (const web::ConnectionLost&) {
    // The rethrow also skips the success fields and the finish below, as there is no status to
    // record.
    throw;  // nobody to answer
  } catch (...) {
    log::err(std::current_exception(), "HTTP storage request failed",
             {{"facility", "quarn.storage"}});
    // The client gets an empty 500 while the details go to the log.
    res = Response::empty(500);
  }
  if (refusal) res = refusal_response(*refusal);
  action.add_success_fields({{"code", res.status}});
  action.finish();
  co_return res;
}

}  // namespace orvanta::storage
