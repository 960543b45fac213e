/*
 * Speaks the storage protocol over HTTPS from the client's side. An address is parsed and turned
 * into a client that accepts only the server key named in it; each operation then builds a request
 * from its arguments and typed values from the answer. Operations send through
 * StorageClient::request, which adds authorization and secrets but does not judge the status, and
 * those expecting CBOR continue in decode_cbor, which checks status, type, size and schema.
 * Encoding and decoding CBOR, and freeing large messages, run on a thread pool to keep the event
 * loop responsive.
 */
#include "orvanta/storage/http_client.h"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <charconv>

#include "orvanta/storage/common.h"
#include "orvanta/storage/server.h"
#include "orvanta/util/base32.h"
#include "orvanta/util/cputhreadpool.h"
#include "orvanta/util/deferredutil.h"
#include "orvanta/util/hashutil.h"
#include "platform/cbor/codec.h"
#include "platform/rpc/hints.h"
#include "platform/rpc/socket.h"
#include "platform/structlog/action.h"
#include "platform/web/base64.h"
#include "platform/web/tls.h"

// GCC 12 takes the frames of some coroutines for mismatched new/delete
// pairs.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orvanta::storage {

namespace asio = boost::asio;
namespace web = platform::web;
namespace cbor = platform::cbor;
using cbor::Value;
using http::SecretKind;
using Json = platform::structlog::Json;

// The base class is initialised before the members, so the text is formatted while `message` and
// `body` are still intact; only afterwards are they moved. A bare status 500 reads "(500, None,
// None)".
ClientException::ClientException(int code, std::optional<std::string> message,
                                 std::optional<Bytes> body)
    : Error(fmt::format("({}, {}, {})", code, message ? repr(*message) : "None",
                        body ? repr(*body) : "None")),
      code_(code),
      message_(std::move(message)),
      body_(std::move(body)) {}

Nurl parse_nurl(std::string_view text) {
  // Builds the error and leaves the throwing to the caller. The text names the part at fault and
  // does not quote the whole address, which carries the swissnum that authorizes requests.
  auto bad = [&](std::string_view why) {
    return ValueError(fmt::format("not a storage address ({})", why));
  };
  Nurl n;
  size_t sep = text.find("://");
  if (sep == std::string_view::npos) throw bad("no scheme");
  n.scheme = std::string(text.substr(0, sep));
  if (n.scheme != "pb" && n.scheme != "pb+tor") throw bad("scheme " + n.scheme);
  std::string_view rest = text.substr(sep + 3);
  size_t hash = rest.find('#');
  // The fragment has to be exactly "v=1"; another version or anything appended to it is refused.
  if (hash == std::string_view::npos || rest.substr(hash + 1) != "v=1") throw bad("version");
  rest = rest.substr(0, hash);
  size_t at = rest.find('@');
  if (at == std::string_view::npos) throw bad("no key hash");
  n.pin = std::string(rest.substr(0, at));
  // The decoded bytes are dropped: this only rejects bad text early. The pin stays as text in the
  // Nurl, and make_storage_client decodes it again.
  web::base64url_decode_unpadded(n.pin);  // a ValueError when it is not one
  rest = rest.substr(at + 1);
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) throw bad("no swissnum");
  std::string_view authority = rest.substr(0, slash);
  n.swissnum = std::string(rest.substr(slash + 1));
  // The swissnum is everything after the first slash, so a second slash would otherwise end up
  // inside it.
  if (n.swissnum.empty() || n.swissnum.find('/') != std::string::npos) throw bad("swissnum");
  // The last colon is the one before the port: a bracketed IPv6 host has colons of its own.
  size_t colon = authority.rfind(':');
  if (colon == std::string_view::npos) throw bad("no port");
  std::string_view host = authority.substr(0, colon), port = authority.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  if (host.empty()) throw bad("no host");
  // from_chars takes no sign or leading space for an unsigned number and stops at the first other
  // character, so the end must be compared too. "80x" stops early, "65536" parses but is out of
  // range, and "0" and an empty port are refused as well.
  unsigned p = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  if (ec != std::errc() || end != port.data() + port.size() || p == 0 || p > 65535)
    throw bad("port");
  n.host = std::string(host);
  n.port = static_cast<uint16_t>(p);
  return n;
}

namespace {

// Byte strings of a request message this long or longer are sent in place.
constexpr size_t MIN_SHARED_PIECE = 4096;
// Writes of a slot longer than this are sent as pieces of this length.
constexpr size_t MAX_WRITE_PIECE = size_t{256} << 10;
// Request messages this long or longer are freed on the CPU pool.
constexpr size_t FREE_OFF_LOOP = 1 << 20;
// Bodies from the size of a TLS record on are sealed and opened off the
// loop.
constexpr size_t OFFLOAD_AT_LEAST = 16 * 1024;

// The whole body of an answer, at most `limit` bytes: a longer one is the
// server's fault.
asio::awaitable<Bytes> read_answer(web::ClientResponse& answer, uint64_t limit) {
  try {
    co_return co_await answer.read_all(limit);
  } catch (const web::BodyTooLong& e) {
    // Translated so that classify() sees a remote failure, as for other answers that break the
    // protocol.
    throw MalformedAnswer(e.what());
  }
}

// Unwraps a CBOR set, which is a tag around an array. Repeated numbers collapse into one, and an
// empty array gives an empty set.
std::set<ShareNum> share_numbers(const Value& set) {
  std::set<ShareNum> out;
  for (const Value& v : set.tag_content().as_array()) {
    // Compared while still unsigned: after the cast to int64_t a huge value could be negative and
    // pass for a small one. 255 is the highest number accepted.
    if (v.as_uint() > 255) throw MalformedAnswer("share number out of range");
    out.insert(ShareNum(static_cast<int64_t>(v.as_uint())));
  }
  return out;
}

// The request body of a read-test-write.
Value read_test_write_message(ClientTestAndWriteVectorsForShares test_write_vectors,
                              const ReadVector& read_vector) {
  // The vectors were taken by value and are walked by mutable reference, so that specimens and
  // share data can be moved into the message instead of copied.
  cbor::Map shares;
  for (auto& [n, v] : test_write_vectors) {
    cbor::Array tests, writes;
    for (auto& t : v.test)
      tests.push_back(Value::map(
          {{"offset", t.offset}, {"size", t.size}, {"specimen", Value(std::move(t.specimen))}}));
    for (auto& w : v.write) {
      if (w.data.size() <= MAX_WRITE_PIECE) {
        writes.push_back(Value::map({{"offset", w.offset}, {"data", Value(std::move(w.data))}}));
        continue;
      }
      // A long write goes as consecutive pieces of the same buffer: the
      // server stages and writes each piece apart, and large staging
      // buffers and large writes cost it far more per byte.
      auto owner = std::make_shared<const Bytes>(std::move(w.data));
      // A 600 KiB write at offset 100 becomes three pieces of 256, 256 and 88 KiB at offsets 100,
      // 262244 and 524388; substr cuts the last one short. The pieces are views into one buffer
      // and each is given `owner`, which keeps that buffer alive.
      for (size_t at = 0; at < owner->size(); at += MAX_WRITE_PIECE) {
        const BytesView piece = owner->view().substr(at, MAX_WRITE_PIECE);
        writes.push_back(
            Value::map({{"offset", w.offset + at}, {"data", Value::bytes_view(owner, piece)}}));
      }
    }
    // The large entries are moved in: a braced list would copy them, and
    // every write vector's map with them.
    cbor::Map share;
    share.emplace_back("test", Value::array(std::move(tests)));
    share.emplace_back("write", Value::array(std::move(writes)));
    // The key is sent even when no new length was asked for, with a default Value in its place, so
    // each share's map has the same three keys.
    share.emplace_back("new-length", v.new_length ? Value(*v.new_length) : Value());
    shares.emplace_back(n.value(), Value::map(std::move(share)));
  }
  cbor::Array reads;
  for (const auto& r : read_vector)
    reads.push_back(Value::map({{"offset", r.offset}, {"size", r.size}}));
  cbor::Map message;
  message.emplace_back("test-write-vectors", Value::map(std::move(shares)));
  message.emplace_back("read-vector", Value::array(std::move(reads)));
  return Value::map(std::move(message));
}

// Expects a message that decode_cbor has already checked against its schema; only the range of the
// share numbers is tested here.
TestAndWriteResult read_test_write_result(const Value& v) {
  TestAndWriteResult result;
  result.applied = v.at("success").as_bool();
  for (const auto& [key, list] : v.at("data").as_map()) {
    if (key.as_uint() > 255) throw MalformedAnswer("share number out of range");
    // Indexing creates the entry, so a share whose list of data is empty still appears in the
    // result.
    ReadData& data = result.read_data[ShareNum(static_cast<int64_t>(key.as_uint()))];
    for (const Value& b : list.as_array()) data.emplace_back(b.as_bytes());
  }
  return result;
}

}  // namespace

// Returns up to `length` bytes from `offset`. The result may be shorter than asked for, or empty
// on a 204, and the caller has to allow for that; a body that disagrees with its own Content-Range
// is an error instead.
asio::awaitable<Bytes> StorageClientShares::read_share_chunk(StorageClientPtr client,
                                                             std::string kind, StorageIndex si,
                                                             ShareNum n, uint64_t offset,
                                                             uint64_t length) {
  // The reference stays valid across the awaits because the coroutine's frame holds `client`.
  StorageClient& c = *client;
  auto action = platform::structlog::Action::start(
      fmt::format("orvanta:storage:http-client:{}:read-share-chunk", kind),
      {{"offset", offset}, {"length", length}});
  // An empty range cannot be written as a Range header: nothing to ask.
  if (length == 0) co_return Bytes();
  web::Headers headers;
  // Both ends of a range are inclusive: offset 10 and length 5 ask for 10 to 14.
  headers.add("Range", http::range_header({offset, offset + length - 1}));
  // The last argument announces a large answer only from 16 KiB on; a smaller read passes 0 and is
  // sent as an ordinary request.
  auto answer = co_await c.request("GET", fmt::format("/{}/{}/{}", kind, si_text(si), n.value()),
                                   {}, std::nullopt, std::move(headers), Bytes(), nullptr,
                                   length >= OFFLOAD_AT_LEAST ? length : 0);
  // Has to come before the checks below: a 204 has no body, and without share data's content type
  // or a Content-Range it would be refused as malformed.
  if (answer->status == 204) co_return Bytes();
  if (answer->status < 200 || answer->status > 299) co_await c.fail_with(*answer);
  std::string content_type(answer->headers.get("Content-Type").value_or(""));
  if (content_type != http::SHARE_DATA_MIME_TYPE)
    throw MalformedAnswer(fmt::format(
        "Content-type was wrong: {}, should be application/octet-stream", content_type));
  // Any other success, such as a 200, does not promise that the body is the range asked for, so
  // its bytes are not used.
  if (answer->status != 206) throw ClientException(answer->status);
  std::optional<http::ByteRange> range;
  if (auto h = answer->headers.get("Content-Range")) range = http::parse_content_range(*h);
  // A range that starts elsewhere would be taken for the wrong bytes.
  if (!range || range->first != offset)
    throw MalformedAnswer("Content-Range was missing, invalid, or in format we don't support");
  uint64_t supposed = range->length();
  // Checked before the body is read, so the limit given to read_answer can't exceed what the
  // caller asked for. Less is accepted: a request for 10 to 14 answered with 10 to 12 yields three
  // bytes.
  if (supposed > length) throw MalformedAnswer("Server sent more than we asked for?!");
  Bytes data = co_await read_answer(*answer, supposed);
  // Only a body that is too short gets this far; one that is too long has already failed in
  // read_answer.
  if (data.size() != supposed)
    throw MalformedAnswer(fmt::format(
        "Length of response sent from server ({}) didn't match Content-Range header ({})",
        data.size(), supposed));
  co_return data;
}

asio::awaitable<std::set<ShareNum>> StorageClientShares::list_shares(StorageClientPtr client,
                                                                     std::string kind,
                                                                     StorageIndex si) {
  StorageClient& c = *client;
  auto action = platform::structlog::Action::start(
      fmt::format("orvanta:storage:http-client:{}:list-shares", kind));
  auto answer = co_await c.request("GET", fmt::format("/{}/{}/shares", kind, si_text(si)));
  // Stricter than decode_cbor, which would let any 2xx status through.
  if (answer->status != 200) co_await c.fail_with(*answer);
  Value v = co_await c.decode_cbor(*answer, http::schemas().list_shares_answer);
  co_return share_numbers(v);
}

asio::awaitable<void> StorageClientShares::advise_corrupt_share(StorageClientPtr client,
                                                                std::string kind, StorageIndex si,
                                                                ShareNum n, std::string reason) {
  StorageClient& c = *client;
  auto action = platform::structlog::Action::start(
      fmt::format("orvanta:storage:http-client:{}:advise-corrupt-share", kind));
  Value message = Value::map({{"reason", Value(std::move(reason))}});
  auto answer =
      co_await c.request("POST", fmt::format("/{}/{}/{}/corrupt", kind, si_text(si), n.value()), {},
                         std::move(message));
  if (answer->status != 200) co_await c.fail_with(*answer);
  // Nothing in the body is used, but it is read to its end; one longer than MAX_ERROR_BODY fails
  // the call as malformed.
  co_await read_answer(*answer, MAX_ERROR_BODY);
}

// --- StorageClient -------------------------------------------------------------------

StorageClient::StorageClient(std::string host, uint16_t port, Bytes swissnum,
                             std::shared_ptr<web::Client> http)
    : host_(std::move(host)),
      port_(port),
      swissnum_(std::move(swissnum)),
      authorization_(http::authorization_value(swissnum_)),
      http_(std::move(http)) {}

// parse_nurl strips the brackets from an IPv6 host, so they are put back here. The port is kept
// apart, which means that a colon in the host can only come from such an address. The result
// serves the log entry; the request itself carries the bare host.
std::string StorageClient::url(std::string_view path) const {
  bool v6 = host_.find(':') != std::string::npos;
  return fmt::format("https://{}{}{}:{}{}{}", v6 ? "[" : "", host_, v6 ? "]" : "", port_,
                     http::API_ROOT, path);
}

void StorageClient::shutdown() { http_->close_idle(); }

// Sends one request and returns its answer whatever the status, which the caller must check. A
// `message` is encoded as the CBOR body and takes precedence over `raw`. `parent` is a plain
// pointer, so the action it points to must outlive the call.
asio::awaitable<std::unique_ptr<web::ClientResponse>> StorageClient::request(
    std::string method, std::string path, Secrets secrets, std::optional<Value> message,
    web::Headers headers, Bytes raw, const platform::structlog::Action* parent,
    uint64_t large_answer_up_to) {
  auto action = platform::structlog::Action::start(
      "orvanta:storage:http-client:request",
      {{"method", method}, {"url", url(path)}, {"timeout", REQUEST_TIMEOUT}}, parent);
  web::ClientRequest r;
  r.method = std::move(method);
  r.host = host_;
  r.port = port_;
  r.target = std::string(http::API_ROOT) + path;
  r.answer_timeout = REQUEST_TIMEOUT;
  r.large_answer = large_answer_up_to > 0;
  r.body_with_header_up_to = large_answer_up_to;
  r.headers.add("Authorization", authorization_);
  // The outer loop fixes the order of the secrets headers by kind, whatever order the caller
  // listed them in. A kind absent from ALL_SECRET_KINDS would be left out without an error.
  for (SecretKind kind : http::ALL_SECRET_KINDS)
    for (const auto& [k, secret] : secrets)
      if (k == kind)
        r.headers.add(std::string(http::SECRETS_HEADER), http::secret_header_value(k, secret));
  r.headers.add("Accept", std::string(http::CBOR_MIME_TYPE));
  for (const auto& [name, value] : headers) r.headers.add(name, value);
  std::shared_ptr<const void> bulk;
  if (message) {
    r.headers.add("Content-Type", std::string(http::CBOR_MIME_TYPE));
    // Share data in the message is sent from where it is, not copied into
    // the body.
    auto job = [m = std::make_shared<const Value>(std::move(*message))] {
      // The encoder gets the shared pointer and not just the value, because pieces from
      // MIN_SHARED_PIECE on refer to bytes inside the message.
      return cbor::encode_pieces(m, MIN_SHARED_PIECE);
    };
    auto encoded = co_await util::defer_to_thread(std::move(job));
    r.body_pieces = encoded->pieces();
    // Takes a second hold on a large message before the next line moves the first into the
    // request. body_keep must stay with body_pieces, which refer to memory it owns; `bulk` makes
    // sure that the request's end is not what frees it.
    if (encoded->size() >= FREE_OFF_LOOP) bulk = encoded;
    r.body_keep = std::move(encoded);
  } else {
    r.body = std::move(raw);
  }
  auto answer = co_await http_->request(std::move(r));
  if (bulk) {
    // The last hold on a share's worth of memory goes on the CPU pool:
    // freeing it, and the allocator handing it back to the system, can
    // take the loop tens of milliseconds.
    auto drop = [held = std::move(bulk)]() mutable { held.reset(); };
    // Spawned and not awaited, so the answer is returned without waiting for the memory to be
    // freed. log_unhandled receives the outcome, as nobody else is left to.
    asio::co_spawn(co_await asio::this_coro::executor, util::defer_to_thread(std::move(drop)),
                   util::log_unhandled);
  }
  // An HTTP error is logged as a success too: at this level it only matters that an answer came.
  action.add_success_fields({{"response_code", answer->status}});
  co_return answer;
}

// Turns an answer into a checked Value. Callers that accept just one status test it beforehand;
// the others rely on the 2xx test here. The schema is used by address on another thread, so it
// must outlive the call, as those from http::schemas() are meant to.
asio::awaitable<Value> StorageClient::decode_cbor(web::ClientResponse& response,
                                                  const platform::cddl::Schema& schema) {
  if (response.status < 200 || response.status > 299) co_await fail_with(response);
  std::string content_type(response.headers.get("Content-Type").value_or(""));
  // The whole header value is compared, so a media type followed by parameters is refused as well.
  // The code -1 marks an error that no HTTP status describes.
  if (content_type != http::CBOR_MIME_TYPE)
    throw ClientException(-1,
                          fmt::format("Server didn't send CBOR, content type is {}", content_type));
  Bytes body = co_await read_answer(response, MAX_CBOR_ANSWER);
  // The decoder is handed the owner along with the view, so that decoded values can refer to the
  // body after this function has ended.
  auto owner = std::make_shared<const Bytes>(std::move(body));
  const platform::cddl::Schema* checked = &schema;
  auto job = [owner, checked]() -> std::optional<Value> {
    // Decoding and checking share one job, so no unchecked value gets back to the loop. The errors
    // of both steps count as remote failures in classify().
    Value v = cbor::decode(owner, owner->view());
    checked->check(v);
    return v;
  };
  std::optional<Value> v = co_await util::defer_to_thread(std::move(job));
  // The job either returned a value or threw, so the optional is filled here.
  co_return std::move(*v);
}

// Never returns normally, which is why callers put no return after awaiting it. The exception
// carries the status, the reason and the start of the body.
asio::awaitable<void> StorageClient::fail_with(web::ClientResponse& response) {
  Bytes start;
  while (start.size() < MAX_ERROR_BODY) {
    // Asking only for what is left keeps the total within MAX_ERROR_BODY. A longer body is cut off
    // there, unlike in read_answer, where it is an error. An empty piece marks the end.
    Bytes piece = co_await response.read(MAX_ERROR_BODY - start.size());
    if (piece.empty()) break;
    start.append(piece);
  }
  throw ClientException(response.status, response.reason, std::move(start));
}

// --- general -----------------------------------------------------------------------------

asio::awaitable<VersionMessage> StorageClientGeneral::get_version(StorageClientPtr client) {
  auto action =
      platform::structlog::Action::start_routine("orvanta:storage:http-client:get-version");
  // Passing &action is sound because the request is awaited here, while this frame still holds it.
  auto answer = co_await client->request("GET", "/version", {}, std::nullopt, {}, Bytes(), &action);
  Value v = co_await client->decode_cbor(*answer, http::schemas().get_version_answer);
  for (auto& [key, value] : v.as_map()) {
    if (key != Value(Bytes(STORAGE_PROTOCOL_V1))) continue;
    // These flags are not taken from the answer: the client adds them itself to the entry for this
    // protocol version. They go in after the schema check, so the schema does not need to allow
    // for them.
    for (std::string_view flag :
         {"tolerates-immutable-read-overrun", "delete-mutable-shares-with-zero-length-writev",
          "fills-holes-with-zero-bytes", "prevents-read-past-end-of-share-data"})
      value.as_map().emplace_back(Value(Bytes(flag)), Value(true));
  }
  co_return v;
}

asio::awaitable<void> StorageClientGeneral::add_or_renew_lease(StorageClientPtr client,
                                                               StorageIndex storage_index,
                                                               LeaseRenewSecret renew_secret,
                                                               LeaseCancelSecret cancel_secret) {
  auto action = platform::structlog::Action::start("orvanta:storage:http-client:add-or-renew-lease",
                                                   {{"storage_index", si_text(storage_index)}});
  StorageClient::Secrets secrets{{SecretKind::lease_renew, renew_secret.view()},
                                 {SecretKind::lease_cancel, cancel_secret.view()}};
  auto answer =
      co_await client->request("PUT", "/lease/" + si_text(storage_index), std::move(secrets));
  // The body of a refusal is not read, so the exception holds the code alone, unlike one from
  // fail_with.
  if (answer->status != 204) throw ClientException(answer->status);
}

// --- immutables --------------------------------------------------------------------------

asio::awaitable<ImmutableCreateResult> StorageClientImmutables::create(
    StorageClientPtr client, StorageIndex storage_index, std::set<ShareNum> share_numbers_wanted,
    uint64_t allocated_size, Bytes upload_secret, LeaseRenewSecret renew_secret,
    LeaseCancelSecret cancel_secret) {
  Json wanted = Json::array();
  for (ShareNum n : share_numbers_wanted) wanted.push_back(n.value());
  auto action = platform::structlog::Action::start("orvanta:storage:http-client:immutable:create",
                                                   {{"storage_index", si_text(storage_index)},
                                                    {"share_numbers", wanted},
                                                    {"allocated_size", allocated_size}});
  Value message =
      Value::map({{"share-numbers",
                   http::share_set({share_numbers_wanted.begin(), share_numbers_wanted.end()})},
                  {"allocated-size", allocated_size}});
  StorageClient::Secrets secrets{{SecretKind::lease_renew, renew_secret.view()},
                                 {SecretKind::lease_cancel, cancel_secret.view()},
                                 {SecretKind::upload, upload_secret.view()}};
  auto answer = co_await client->request("POST", "/immutable/" + si_text(storage_index),
                                         std::move(secrets), std::move(message));
  // There is no status test before this one: decode_cbor accepts any 2xx and raises
  // ClientException for the rest.
  Value v = co_await client->decode_cbor(*answer, http::schemas().allocate_buckets_answer);
  co_return ImmutableCreateResult{share_numbers(v.at("already-have")),
                                  share_numbers(v.at("allocated"))};
}

asio::awaitable<UploadProgress> StorageClientImmutables::write_share_chunk(
    StorageClientPtr client, StorageIndex storage_index, ShareNum share_number, Bytes upload_secret,
    uint64_t offset, Bytes data) {
  auto action =
      platform::structlog::Action::start("orvanta:storage:http-client:immutable:write-share-chunk",
                                         {{"storage_index", si_text(storage_index)},
                                          {"share_number", share_number.value()},
                                          {"offset", offset},
                                          {"data_len", data.size()}});
  // An inclusive range cannot describe zero bytes, and at offset 0 its end would wrap around to
  // the largest uint64_t. Raised before anything is sent.
  if (data.empty()) throw ValueError("an empty write cannot be sent");
  web::Headers headers;
  // Computed while `data` still has its size, since the call below moves it away. Five bytes at
  // offset 10 give the range 10 to 14.
  headers.add("Content-Range", http::content_range({offset, offset + data.size() - 1}));
  StorageClient::Secrets secrets{{SecretKind::upload, upload_secret.view()}};
  auto answer = co_await client->request(
      "PATCH", fmt::format("/immutable/{}/{}", si_text(storage_index), share_number.value()),
      std::move(secrets), std::nullopt, std::move(headers), std::move(data));
  if (answer->status != 200 && answer->status != 201) co_await client->fail_with(*answer);
  Value v = co_await client->decode_cbor(*answer, http::schemas().immutable_write_answer);
  UploadProgress progress;
  // Whether the share is complete is told by the status, 201 against 200, and not by an empty list
  // of required ranges.
  progress.finished = answer->status == 201;
  for (const Value& r : v.at("required").as_array())
    progress.required.push_back({r.at("begin").as_uint(), r.at("end").as_uint()});
  co_return progress;
}

asio::awaitable<void> StorageClientImmutables::abort_upload(StorageClientPtr client,
                                                            StorageIndex storage_index,
                                                            ShareNum share_number,
                                                            Bytes upload_secret) {
  auto action =
      platform::structlog::Action::start("orvanta:storage:http-client:immutable:abort-upload");
  StorageClient::Secrets secrets{{SecretKind::upload, upload_secret.view()}};
  auto answer = co_await client->request(
      "PUT", fmt::format("/immutable/{}/{}/abort", si_text(storage_index), share_number.value()),
      std::move(secrets));
  if (answer->status != 200) co_await client->fail_with(*answer);
}

// --- mutables ------------------------------------------------------------------------------

asio::awaitable<TestAndWriteResult> StorageClientMutables::read_test_write_chunks(
    StorageClientPtr client, StorageIndex storage_index, WriteEnablerSecret write_enabler,
    LeaseRenewSecret renew_secret, LeaseCancelSecret cancel_secret,
    ClientTestAndWriteVectorsForShares test_write_vectors, ReadVector read_vector) {
  auto action =
      platform::structlog::Action::start("orvanta:storage:http-client:mutable:read-test-write");
  // The vectors are given up here: their buffers move into the message, which is then encoded on
  // the thread pool inside request().
  Value message = read_test_write_message(std::move(test_write_vectors), read_vector);
  StorageClient::Secrets secrets{{SecretKind::lease_renew, renew_secret.view()},
                                 {SecretKind::lease_cancel, cancel_secret.view()},
                                 {SecretKind::write_enabler, write_enabler.view()}};
  auto answer =
      co_await client->request("POST", "/mutable/" + si_text(storage_index) + "/read-test-write",
                               std::move(secrets), std::move(message));
  if (answer->status != 200) co_await client->fail_with(*answer);
  Value v = co_await client->decode_cbor(*answer, http::schemas().read_test_write_answer);
  // An answer that reports no success is not an exception: it comes back with `applied` false and
  // the data that was read.
  co_return read_test_write_result(v);
}

// --- the factory ----------------------------------------------------------------------------

StorageClientFactory::StorageClientFactory(
    std::optional<std::string> tcp_handler,
    std::shared_ptr<platform::rpc::ConnectionHintHandler> tor)
    : tcp_handler_(std::move(tcp_handler)), tor_(std::move(tor)) {}

// Makes a connector that copies the shared handler, so it may outlive the factory. A missing
// handler shows only when a connection is attempted, not when the client is created. The copy
// lives in the closure and not in the coroutine's frame, so the connector must outlive a connect
// in progress.
web::Connector StorageClientFactory::tor_connector() const {
  auto tor = tor_;
  return [tor](std::string host, uint16_t port) -> asio::awaitable<asio::ip::tcp::socket> {
    if (!tor) throw RuntimeError("Tor is not available");
    // The callback is for progress text, which is ignored here.
    auto socket = co_await tor->connect(fmt::format("tor:{}:{}", host, port), [](std::string) {});
    co_return std::move(socket->socket);
  };
}

StorageClientPtr StorageClientFactory::create_storage_client(
    std::string_view nurl_text, platform::clock::Clock& clock,
    std::optional<web::ClientOptions> pool) const {
  Nurl nurl = parse_nurl(nurl_text);
  web::Connector connector;
  // An address with the Tor scheme goes through Tor whatever the TCP handler is set to; that
  // setting only decides for plain "pb". If it is unset or unknown, a plain address is refused
  // with RuntimeError.
  if (nurl.scheme == "pb+tor") {
    connector = tor_connector();
  } else if (tcp_handler_ == "tcp") {
    connector = web::direct_connector();
  } else if (tcp_handler_ == "tor") {
    connector = tor_connector();
  } else {
    throw RuntimeError(
        fmt::format("Unsupported tcp connection handler: {}", tcp_handler_.value_or("None")));
  }
  return make_storage_client(nurl, std::move(connector), clock, std::move(pool));
}

StorageClientPtr make_storage_client(const Nurl& nurl, web::Connector connector,
                                     platform::clock::Clock& clock,
                                     std::optional<web::ClientOptions> pool) {
  // The server is recognised by the SHA-256 of its public key, which must equal these bytes. A
  // certificate reissued for the same key therefore still passes, while another key is refused
  // whoever signed it.
  Bytes pinned = web::base64url_decode_unpadded(nurl.pin);
  auto check = [pinned](BytesView spki) {
    return util::timing_safe_compare(web::spki_sha256(spki), pinned);
  };
  web::ClientOptions options = pool.value_or(web::ClientOptions{});
  if (!pool) options.max_idle_per_host = 10;
  // Both timeouts replace whatever `pool` holds, whereas its TLS context and offload function are
  // kept when set. The idle limit above applies only when no options were given.
  options.answer_timeout = REQUEST_TIMEOUT;
  options.silence_timeout = REQUEST_TIMEOUT;
  // The key is pinned: no system roots, one context for every client.
  if (!options.tls) options.tls = web::pinned_client_tls();
  // Share data is encrypted and sent off the loop, as jobs on the CPU pool.
  // A connection's next job starts only once its last one is over, so its
  // TLS records stay in order.
  // A mutable read asks for each block in an answer of its own (about 43
  // KiB for 128 KiB segments): bodies from the size of a TLS record on are
  // opened there too, not only the large pieces of immutable reads.
  if (!options.offload) {
    options.offload = [](std::function<void()> job) {
      return util::defer_to_thread(std::move(job));
    };
    // Set only together with the default offload, so a caller who brings its own function keeps
    // its own threshold.
    options.offload_at_least = OFFLOAD_AT_LEAST;
  }
  auto http = std::make_shared<web::Client>(clock, std::move(check), std::move(connector), options);
  return std::make_shared<StorageClient>(nurl.host, nurl.port, Bytes(nurl.swissnum),
                                         std::move(http));
}

}  // namespace orvanta::storage
