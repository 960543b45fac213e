/*
 * Decides which of two capability strings a node keeps, in a write slot and a read slot, or stores
 * the reason for refusing them. The constructor does all the deciding: it drops empty strings,
 * settles the write string, lets the URI parser judge the read string, then adds the prefix the
 * context calls for. A refusal returns before either slot is assigned. The query methods work from
 * the slots and the error or give a fixed answer.
 */
#include "orvanta/unknown.h"

#include "orvanta/errors.h"

namespace orvanta {

namespace asio = boost::asio;

namespace {

bool starts_with(const Bytes& s, std::string_view prefix) {
  return s.view().as_chars().starts_with(prefix);
}

// `prefix` and `rest`, in one allocation.
Bytes prefixed(std::string_view prefix, std::string_view rest) {
  std::string out;
  out.reserve(prefix.size() + rest.size());
  out.append(prefix).append(rest);
  return Bytes(std::move(out));
}

// Lets the code below ask only whether a string is set. Left as present, an empty write string
// would be refused in an immutable context instead of ignored.
std::optional<Bytes> non_empty(std::optional<Bytes> s) {
  if (s && s->empty()) return std::nullopt;
  return s;
}

}  // namespace

UnknownNode::UnknownNode(std::optional<Bytes> writecap, std::optional<Bytes> readcap,
                         bool deep_immutable, std::string name, URIPtr parsed_readcap) {
  std::optional<Bytes> rw = non_empty(std::move(writecap));
  std::optional<Bytes> ro = non_empty(std::move(readcap));
  if (rw) {
    // One write string passes in an immutable context: "imm.x" with no read string. "ro.x" alone
    // is refused, and so is "imm.x" beside any read string.
    if (deep_immutable && !(starts_with(*rw, ALLEGED_IMMUTABLE_PREFIX) && !ro)) {
      // Only an immutable capability may go here, and a write slot holds
      // none (an "imm." string alone is taken as the read capability below).
      if (!ro) {
        error_ = std::make_exception_ptr(
            MustNotBeUnknownRWError("cannot attach unknown rw cap as immutable child", name, true));
      } else {
        error_ = std::make_exception_ptr(
            MustBeDeepImmutableError("cannot attach unknown rw cap as immutable child", name));
      }
      return;
    }
    if (!ro) {
      // A lone unprefixed string may be a write capability, and it cannot be
      // diminished: keeping it could pass on write authority unawares.
      if (!starts_with(*rw, ALLEGED_READONLY_PREFIX) &&
          !starts_with(*rw, ALLEGED_IMMUTABLE_PREFIX)) {
        error_ = std::make_exception_ptr(
            MustNotBeUnknownRWError("cannot attach unknown rw cap as child", name, false));
        return;
      }
      ro = std::move(rw);
      // A moved-from optional still counts as set, so without this reset the write slot would be
      // filled too.
      rw.reset();
    } else if (starts_with(*ro, ALLEGED_IMMUTABLE_PREFIX)) {
      // An immutable object has no write capability.
      error_ = std::make_exception_ptr(MustBeDeepImmutableError(
          "cannot accept a child entry that specifies both rw_uri, and ro_uri with an imm. "
          "prefix",
          name));
      return;
    }
  }

  if (ro) {
    // The parser gets the string with its prefix on, as the prefix narrows what it accepts. Only
    // its error is used: a string of a known kind is still kept as text.
    URIPtr cap =
        parsed_readcap ? std::move(parsed_readcap) : from_string(ro->view(), deep_immutable, name);
    if (auto unknown = std::dynamic_pointer_cast<const UnknownURI>(cap);
        unknown && unknown->get_error()) {
      error_ = unknown->get_error();
      return;
    }
  }

  if (deep_immutable) {
    if (ro) {
      if (starts_with(*ro, ALLEGED_IMMUTABLE_PREFIX)) {
        ro_uri_ = std::move(ro);
      } else if (starts_with(*ro, ALLEGED_READONLY_PREFIX)) {
        // The prefix is replaced, not stacked, because the parser strips one at most:
        // "ro.x-new:abc" becomes "imm.x-new:abc".
        ro_uri_ = prefixed(ALLEGED_IMMUTABLE_PREFIX,
                           ro->as_chars().substr(ALLEGED_READONLY_PREFIX.size()));
      } else {
        ro_uri_ = prefixed(ALLEGED_IMMUTABLE_PREFIX, ro->as_chars());
      }
    }
    // No write string is lost here: it was either refused or moved into `ro` above.
    return;
  }
  rw_uri_ = std::move(rw);
  if (ro) {
    if (starts_with(*ro, ALLEGED_READONLY_PREFIX) || starts_with(*ro, ALLEGED_IMMUTABLE_PREFIX)) {
      ro_uri_ = std::move(ro);
    } else {
      ro_uri_ = prefixed(ALLEGED_READONLY_PREFIX, ro->as_chars());
    }
  }
}

URIPtr UnknownNode::get_cap() const {
  // After a refusal this wraps an empty string, and the reason has to be asked of the node.
  return std::make_shared<UnknownURI>(rw_uri_ ? *rw_uri_ : ro_uri_.value_or(Bytes()));
}

URIPtr UnknownNode::get_readcap() const {
  return std::make_shared<UnknownURI>(ro_uri_.value_or(Bytes()));
}

bool UnknownNode::is_readonly() const {
  throw AssertionError("an unknown node cannot tell whether it is read-only");
}

bool UnknownNode::is_mutable() const {
  throw AssertionError("an unknown node cannot tell whether it is mutable");
}

bool UnknownNode::is_alleged_immutable() const {
  // A node with no strings counts as immutable, but one emptied by a refusal does not, hence the
  // test of error_.
  return !error_ && !rw_uri_ && (!ro_uri_ || starts_with(*ro_uri_, ALLEGED_IMMUTABLE_PREFIX));
}

void UnknownNode::raise_error() const {
  if (error_) std::rethrow_exception(error_);
}

asio::awaitable<std::optional<uint64_t>> UnknownNode::get_current_size() { co_return std::nullopt; }

asio::awaitable<std::shared_ptr<ICheckResults>> UnknownNode::check(MonitorPtr, bool, bool) {
  co_return nullptr;
}

asio::awaitable<std::shared_ptr<ICheckAndRepairResults>> UnknownNode::check_and_repair(MonitorPtr,
                                                                                       bool, bool) {
  co_return nullptr;
}

}  // namespace orvanta
