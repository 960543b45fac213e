// A mutable file node whose own operations do nothing: each finishes at once
// with no result (a null version or map, empty bytes). Tests derive their
// stand-ins from it and give the node queries and the operations they use.
// Header only, over the contracts alone, so that the contract test of the
// core uses it too; the includer has defined mutable_::Verinfo.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/interfaces.h"

namespace orvanta::testing {

class MutableFileStub : public IMutableFileNode {
 public:
  boost::asio::awaitable<MutableFileVersionPtr> get_best_mutable_version(ServerMapPtr) override {
    co_return nullptr;
  }
  boost::asio::awaitable<MutableFileVersionPtr> get_readable_version(ServerMapPtr,
                                                                     mutable_::Verinfo) override {
    co_return nullptr;
  }
  boost::asio::awaitable<MutableFileVersionPtr> get_mutable_version(ServerMapPtr,
                                                                    mutable_::Verinfo) override {
    co_return nullptr;
  }
  boost::asio::awaitable<void> overwrite(std::shared_ptr<IMutableUploadable>) override {
    co_return;
  }
  boost::asio::awaitable<void> modify(Modifier, Backoff) override { co_return; }
  boost::asio::awaitable<ServerMapPtr> get_servermap(std::string) override { co_return nullptr; }
  boost::asio::awaitable<Bytes> download_version(ServerMapPtr, mutable_::Verinfo, bool) override {
    co_return Bytes();
  }
  boost::asio::awaitable<void> upload(std::shared_ptr<IMutableUploadable>, ServerMapPtr) override {
    co_return;
  }
  std::optional<WriteKey> get_writekey() const override { return std::nullopt; }
  int get_version() const override { return MDMF_VERSION; }
};

}  // namespace orvanta::testing
