// The fields the status records of map updates, publishes and retrieves
// share, with their getters and setters.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>

#include "orvanta/base.h"
#include "orvanta/interfaces.h"

namespace orvanta::mutable_ {

class OperationStatusFields {
 public:
  double get_started() const { return started_; }
  const std::optional<StorageIndex>& get_storage_index() const { return storage_index_; }
  bool using_helper() const { return false; }
  const std::string& get_status() const { return status_; }
  double get_progress() const { return progress_; }
  bool get_active() const { return active_; }
  // A serial number from a counter of the record's own type.
  int get_counter() const { return counter_; }
  // Server id to the text of the failure met with that server.
  const std::map<ServerId, std::string>& get_problems() const { return problems_; }

  void set_storage_index(StorageIndex si) { storage_index_.emplace(std::move(si)); }
  void set_status(std::string status) { status_ = std::move(status); }
  void set_progress(double p) { progress_ = p; }
  void set_active(bool a) { active_ = a; }

 protected:
  OperationStatusFields(int counter, double started) : counter_(counter), started_(started) {}

  std::map<ServerId, std::string> problems_;

 private:
  int counter_;
  double started_;
  std::optional<StorageIndex> storage_index_;
  std::string status_ = "Not started";
  double progress_ = 0.0;
  bool active_ = true;
};

}  // namespace orvanta::mutable_
