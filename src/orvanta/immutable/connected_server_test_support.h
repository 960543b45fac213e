// A base for the server records of in-process test grids: always connected,
// permitted to take uploads, with no announcement, status or space figure, and
// connection control that does nothing. Records add their ids, storage client
// and version map. For tests only.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>

#include "orvanta/interfaces.h"

namespace orvanta::immutable::testing {

class ConnectedServer : public IServer {
 public:
  void start_connecting(std::function<void()>) override {}
  bool upload_permitted() const override { return true; }
  JsonValue get_announcement() const override { return JsonValue::object(); }
  ConnectionStatusPtr get_connection_status() const override { return nullptr; }
  bool is_connected() const override { return true; }
  std::optional<uint64_t> get_available_space() const override { return std::nullopt; }
  void on_status_changed(std::function<void(IServer&)>) override {}
  void stop_connecting() override {}
  void try_to_connect() override {}
};

}  // namespace orvanta::immutable::testing
