// The introducer node: a base node whose one service relays announcements
// (IntroducerService), reachable at a reference URL kept in
// private/introducer.furl across restarts.
//
//   std::shared_ptr<IntroducerNode> node = co_await create_introducer(basedir, clock);
//   node->set_service_parent(application);
//   node->introducer_url();   // "pb://...", what clients put in introducers.yaml
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "orvanta/node.h"

namespace orvanta::introducer {

class IntroducerService;

// Both the old public introducer.furl and private/introducer.furl exist, so
// which URL the grid uses is ambiguous.
PLATFORM_ERROR(FurlFileConflictError, Error, "orvanta.introducer.server.FurlFileConflictError");

class IntroducerNode final : public Node {
 public:
  static constexpr const char* NODETYPE = "introducer";

  // The base node, then the introducer service (FurlFileConflictError or
  // ValueError when it cannot be offered), then the web page when
  // [node]web.port is set.
  static std::shared_ptr<IntroducerNode> create(
      platform::clock::Clock& clock, Config config, MainTub main_tub,
      std::shared_ptr<util::i2p_provider::Provider> i2p_provider,
      std::shared_ptr<util::tor_provider::Provider> tor_provider);

  std::string_view nodetype() const override { return NODETYPE; }
  const std::string& introducer_url() const { return introducer_url_; }
  const std::shared_ptr<IntroducerService>& introducer_service() const { return service_; }

 private:
  using Node::Node;
  void init_introducer();
  void init_web();

  std::shared_ptr<IntroducerService> service_;
  std::string introducer_url_;
};

// Builds an introducer node from its node directory (it and private/ made
// where missing), not yet started; a failure of the build is the
// awaitable's failure.
boost::asio::awaitable<std::shared_ptr<IntroducerNode>> create_introducer(
    std::string basedir, platform::clock::Clock& clock);

}  // namespace orvanta::introducer
