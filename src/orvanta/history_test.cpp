/*
 * Checks the history through its public calls, using stub records whose lifetimes the tests
 * control. A record stays listed while either the recent list or the test holds it, so the
 * expected sizes follow from the bound plus whatever is held outside. The last test wires in a
 * real stats provider and compares its counters with the sizes passed in.
 */
#include "orvanta/history.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <functional>
#include <nlohmann/json.hpp>

#include "orvanta/stats.h"
#include "platform/clock/clock.h"

namespace orvanta {
namespace {

// A finished upload with fixed answers; the history never reads them, so only the object's
// identity and lifetime matter.
class FakeUpload : public IUploadStatus {
 public:
  double get_started() const override { return 0; }
  std::optional<StorageIndex> get_storage_index() const override { return std::nullopt; }
  std::optional<uint64_t> get_size() const override { return std::nullopt; }
  bool using_helper() const override { return false; }
  std::string get_status() const override { return "done"; }
  std::array<double, 3> get_progress() const override { return {1, 1, 1}; }
  bool get_active() const override { return false; }
  std::shared_ptr<IUploadResults> get_results() const override { return nullptr; }
  int get_counter() const override { return 0; }
};

class FakeDownload : public IDownloadStatus {
 public:
  double get_started() const override { return 0; }
  std::optional<StorageIndex> get_storage_index() const override { return std::nullopt; }
  std::optional<uint64_t> get_size() const override { return std::nullopt; }
  bool using_helper() const override { return false; }
  std::string get_status() const override { return "done"; }
  double get_progress() const override { return 1; }
  bool get_active() const override { return false; }
  int get_counter() const override { return 0; }
};

class FakeMapupdate : public IServermapUpdaterStatus {};
class FakePublish : public IPublishStatus {};

// Its get_size() returns a plain number, so notify_retrieve takes the branch without value_or and
// counts that number.
class FakeRetrieve : public IRetrieveStatus {
 public:
  explicit FakeRetrieve(uint64_t size = 0) : size_(size) {}
  uint64_t get_size() const { return size_; }

 private:
  uint64_t size_;
};

template <typename T>
bool contains(const std::vector<std::shared_ptr<T>>& all, const std::shared_ptr<T>& s) {
  // Shared pointers compare by address, so this looks for the very same record, not an equal one.
  // Callers holding a derived pointer must name T, since the two arguments would otherwise deduce
  // different types.
  return std::find(all.begin(), all.end(), s) != all.end();
}

TEST(History, EleventhUploadPushesTheFirstOutOfTheRecentList) {
  History history;
  auto first = std::make_shared<FakeUpload>();
  history.add_upload(first);
  // Nine more after the first fill the recent list to its bound of 10 without pushing anything
  // out.
  for (int i = 0; i < 9; ++i) history.add_upload(std::make_shared<FakeUpload>());
  EXPECT_EQ(history.list_all_upload_statuses().size(), 10u);

  history.add_upload(std::make_shared<FakeUpload>());
  // Out of the recent list, but held here: still listed.
  EXPECT_EQ(history.list_all_upload_statuses().size(), 11u);
  EXPECT_TRUE(contains<IUploadStatus>(history.list_all_upload_statuses(), first));

  // The recent list dropped this record earlier, so this was its last owner and the count falls
  // from 11 to 10.
  first.reset();
  EXPECT_EQ(history.list_all_upload_statuses().size(), 10u);
  // A record nobody else holds is gone once it leaves the recent list.
  history.add_upload(std::make_shared<FakeUpload>());
  EXPECT_EQ(history.list_all_upload_statuses().size(), 10u);
}

TEST(History, EveryKindKeepsItsBound) {
  // One row per kind: how to add a record that nobody else holds, and how to count the live ones.
  struct Kind {
    const char* name;
    size_t bound;
    std::function<void(History&)> add;
    std::function<size_t(const History&)> live;
  } kinds[] = {
      {"download", 10, [](History& h) { h.add_download(std::make_shared<FakeDownload>()); },
       [](const History& h) { return h.list_all_download_statuses().size(); }},
      {"upload", 10, [](History& h) { h.add_upload(std::make_shared<FakeUpload>()); },
       [](const History& h) { return h.list_all_upload_statuses().size(); }},
      {"mapupdate", 20, [](History& h) { h.notify_mapupdate(std::make_shared<FakeMapupdate>()); },
       [](const History& h) { return h.list_all_mapupdate_statuses().size(); }},
      {"publish", 20, [](History& h) { h.notify_publish(std::make_shared<FakePublish>(), 1); },
       [](const History& h) { return h.list_all_publish_statuses().size(); }},
      {"retrieve", 40, [](History& h) { h.notify_retrieve(std::make_shared<FakeRetrieve>()); },
       [](const History& h) { return h.list_all_retrieve_statuses().size(); }},
      {"helper", 10, [](History& h) { h.notify_helper_upload(std::make_shared<FakeUpload>()); },
       [](const History& h) { return h.list_all_helper_statuses().size(); }},
  };
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.name);
    History history;
    // Five beyond the bound, so 45 retrieves must leave 40. The temporaries have no other owner
    // and expire as soon as they leave the recent list.
    for (size_t i = 0; i < k.bound + 5; ++i) k.add(history);
    EXPECT_EQ(k.live(history), k.bound);
  }
  // Kinds are kept apart.
  History history;
  // Uploads and helper uploads share a record type, so a mix-up between their registries would
  // compile; only a check like this shows it.
  history.add_upload(std::make_shared<FakeUpload>());
  EXPECT_TRUE(history.list_all_helper_statuses().empty());
  EXPECT_TRUE(history.list_all_download_statuses().empty());
}

TEST(History, PublishesAndRetrievesAreCounted) {
  boost::asio::io_context io;
  platform::clock::ManualClock clock(io.get_executor());
  StatsProvider stats(clock, [] { return 0.0; });
  History history(&stats);
  // Uploads are not counted, so this must add no entry to the counters compared below.
  history.add_upload(std::make_shared<FakeUpload>());
  history.notify_publish(std::make_shared<FakePublish>(), 1000);
  // The second publish shows that bytes add up, 1000 + 24 = 1024, while the file count goes up by
  // one per call.
  history.notify_publish(std::make_shared<FakePublish>(), 24);
  history.notify_retrieve(std::make_shared<FakeRetrieve>(77));
  EXPECT_EQ(stats.counters(), JsonValue({{"mutable.files_published", 2},
                                         {"mutable.bytes_published", 1024},
                                         {"mutable.files_retrieved", 1},
                                         {"mutable.bytes_retrieved", 77}}));

  History without;  // no provider: nothing to count into
  without.notify_publish(std::make_shared<FakePublish>(), 5);
  without.notify_retrieve(std::make_shared<FakeRetrieve>(5));
  EXPECT_EQ(without.list_all_retrieve_statuses().size(), 1u);
}

}  // namespace
}  // namespace orvanta
