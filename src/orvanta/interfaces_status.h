// Contracts of the status records that operations expose to the history and
// the web pages.
//
// Include "orvanta/interfaces.h" rather than this file.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "orvanta/interfaces_upload.h"

namespace orvanta {

// --- status records --------------------------------------------------------------------------
//
// Every status record derives from IOperationStatus, so that mixed lists can
// hold them; the history and the status pages tell them apart by the
// contracts below (std::dynamic_pointer_cast).

class IOperationStatus {
 public:
  virtual ~IOperationStatus() = default;
};

class IUploadStatus : public virtual IOperationStatus {
 public:
  // Seconds since the epoch.
  virtual double get_started() const = 0;
  // None until known.
  virtual std::optional<StorageIndex> get_storage_index() const = 0;
  virtual std::optional<uint64_t> get_size() const = 0;
  virtual bool using_helper() const = 0;
  // The text of the current step.
  virtual std::string get_status() const = 0;
  // (key hashing, ciphertext pushed to the helper, encode and push), each
  // 0.0 to 1.0; the second is 1.0 without a helper.
  virtual std::array<double, 3> get_progress() const = 0;
  virtual bool get_active() const = 0;
  // Null before the end.
  virtual std::shared_ptr<IUploadResults> get_results() const = 0;
  // A number unique to this record, used in status page links.
  virtual int get_counter() const = 0;
};

class IDownloadStatus : public virtual IOperationStatus {
 public:
  virtual double get_started() const = 0;
  // None for literal files.
  virtual std::optional<StorageIndex> get_storage_index() const = 0;
  virtual std::optional<uint64_t> get_size() const = 0;
  virtual bool using_helper() const = 0;
  virtual std::string get_status() const = 0;
  // 0.0 until the first byte is delivered, up to 1.0.
  virtual double get_progress() const = 0;
  virtual bool get_active() const = 0;
  virtual int get_counter() const = 0;
};

// Markers carried by the status records of server-map updates, publishes
// and retrieves.
class IServermapUpdaterStatus : public virtual IOperationStatus {};
class IPublishStatus : public virtual IOperationStatus {};
class IRetrieveStatus : public virtual IOperationStatus {};

}  // namespace orvanta
