// The status record of one upload, shown by the status pages while the
// upload runs and kept in the history afterwards.
#pragma once

#include <array>
#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/interfaces.h"

namespace orvanta::immutable {

class UploadStatus : public IUploadStatus {
 public:
  // Started now (seconds since the epoch), with the next serial number of
  // this record type (the first is 0).
  UploadStatus();
  explicit UploadStatus(double started);

  double get_started() const override { return started_; }
  std::optional<StorageIndex> get_storage_index() const override { return storage_index_; }
  std::optional<uint64_t> get_size() const override { return size_; }
  bool using_helper() const override { return helper_; }
  std::string get_status() const override { return status_; }
  // (hashing the plaintext for the key, reading and encrypting or sending to
  // a helper, encoding and pushing)
  std::array<double, 3> get_progress() const override { return progress_; }
  bool get_active() const override { return active_; }
  std::shared_ptr<IUploadResults> get_results() const override { return results_; }
  int get_counter() const override { return counter_; }

  void set_storage_index(std::optional<StorageIndex> si) { storage_index_ = std::move(si); }
  void set_size(std::optional<uint64_t> size) { size_ = size; }
  void set_helper(bool helper) { helper_ = helper; }
  void set_status(std::string status) { status_ = std::move(status); }
  // which: 0, 1 or 2 (AssertionError otherwise).
  void set_progress(int which, double value);
  void set_active(bool active) { active_ = active; }
  void set_results(std::shared_ptr<IUploadResults> results) { results_ = std::move(results); }

 private:
  int counter_;
  double started_;
  std::optional<StorageIndex> storage_index_;
  std::optional<uint64_t> size_;
  bool helper_ = false;
  std::string status_ = "Not started";
  std::array<double, 3> progress_{0.0, 0.0, 0.0};
  bool active_ = true;
  std::shared_ptr<IUploadResults> results_;
};

}  // namespace orvanta::immutable
