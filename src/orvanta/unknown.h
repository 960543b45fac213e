// A node for a capability this program cannot use: of a kind it does not
// know, or refused where it was found. It keeps the strings (with their
// "ro." or "imm." prefixes) so that a directory carries them on unchanged,
// and the reason it cannot be used, which raise_error() throws.
//
//   UnknownNode n(std::nullopt, "x-new:abc"_b);      // read slot "ro.x-new:abc"
//   UnknownNode m("x-new:abc"_b, std::nullopt);      // MustNotBeUnknownRWError
//
// Whether an unknown object is read-only or mutable cannot be told:
// is_readonly() and is_mutable() fail with AssertionError; ask is_unknown()
// first.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "orvanta/interfaces.h"

namespace orvanta {

class UnknownNode final : public IFilesystemNode, public ICheckable {
 public:
  // Empty strings count as absent. In a `deep_immutable` context only an
  // immutable read capability is kept; elsewhere a lone capability must
  // carry a "ro." or "imm." prefix to be kept, as nothing shows it is not a
  // write capability. What breaks these rules leaves both slots empty and
  // is the node's error; so does a read capability the parser refuses.
  // `parsed_readcap`, when given, is what the parser made of the read
  // capability in this context, which saves parsing it again.
  UnknownNode(std::optional<Bytes> writecap, std::optional<Bytes> readcap,
              bool deep_immutable = false, std::string name = std::string(UNKNOWN_CHILD_NAME),
              URIPtr parsed_readcap = nullptr);

  // Unknown capabilities over the write slot (else the read slot), and over
  // the read slot.
  URIPtr get_cap() const override;
  URIPtr get_readcap() const override;
  URIPtr get_repair_cap() const override { return nullptr; }
  URIPtr get_verify_cap() const override { return nullptr; }
  std::optional<Bytes> get_uri() const override { return rw_uri_ ? rw_uri_ : ro_uri_; }
  std::optional<Bytes> get_write_uri() const override { return rw_uri_; }
  std::optional<Bytes> get_readonly_uri() const override { return ro_uri_; }
  std::optional<StorageIndex> get_storage_index() const override { return std::nullopt; }
  // AssertionError: unknown.
  bool is_readonly() const override;
  bool is_mutable() const override;
  bool is_unknown() const override { return true; }
  bool is_allowed_in_immutable_directory() const override { return !error_ && !rw_uri_; }
  // No error, no write capability and a read capability, if any, alleged
  // immutable.
  bool is_alleged_immutable() const;
  // Throws the stored error, if any.
  void raise_error() const override;
  const std::exception_ptr& error() const { return error_; }

  std::optional<uint64_t> get_size() const override { return std::nullopt; }
  boost::asio::awaitable<std::optional<uint64_t>> get_current_size() override;
  // Nothing is known that could be checked: no results.
  boost::asio::awaitable<std::shared_ptr<ICheckResults>> check(MonitorPtr monitor,
                                                               bool verify = false,
                                                               bool add_lease = false) override;
  boost::asio::awaitable<std::shared_ptr<ICheckAndRepairResults>> check_and_repair(
      MonitorPtr monitor, bool verify = false, bool add_lease = false) override;

  // Equal when both slots are.
  friend bool operator==(const UnknownNode& a, const UnknownNode& b) {
    return a.rw_uri_ == b.rw_uri_ && a.ro_uri_ == b.ro_uri_;
  }

 private:
  std::optional<Bytes> rw_uri_;
  std::optional<Bytes> ro_uri_;
  std::exception_ptr error_;
};

}  // namespace orvanta
