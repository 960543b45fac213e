/*
 * Gathers the blocks of one segment as a small state machine on the executor. New shares, the end
 * of the search and block events only record what happened and schedule one turn of the loop. That
 * turn hands over the finished blocks, reports a failure or starts more shares, asking the node
 * for more when it has too few. Once running_ is false the fetcher reports nothing further. It
 * must be owned by a shared_ptr, since its callbacks hold weak references to it.
 */
#include "orvanta/immutable/downloader/fetcher.h"

#include <fmt/format.h>

#include <algorithm>

#include "orvanta/immutable/downloader/node.h"
#include "orvanta/immutable/downloader/share.h"

namespace orvanta::immutable::downloader {

SegmentFetcher::SegmentFetcher(std::weak_ptr<DownloadNode> node, uint64_t segnum, int k,
                               boost::asio::any_io_executor ex, log::MessageId /*logparent*/)
    : node_(std::move(node)), segnum_(segnum), k_(static_cast<size_t>(k)), ex_(std::move(ex)) {}

void SegmentFetcher::add_shares(const std::vector<std::shared_ptr<Share>>& shares) {
  for (const auto& s : shares) unused_.push_back(s);
  // The whole list is sorted again because shares come in batches. Round trips of 0.2 for sh1 and
  // 0.1 for sh5 and sh3 give the order sh3, sh5, sh1.
  std::stable_sort(unused_.begin(), unused_.end(), [](const auto& a, const auto& b) {
    if (a->dyhb_rtt() != b->dyhb_rtt()) return a->dyhb_rtt() < b->dyhb_rtt();
    return a->shnum() < b->shnum();
  });
  schedule_loop();
}

void SegmentFetcher::no_more_shares() {
  no_more_shares_ = true;
  schedule_loop();
}

void SegmentFetcher::stop() {
  running_ = false;
  cancel_all();
}

void SegmentFetcher::cancel_all() {
  // The map is emptied before any cancel, so a call back into this object cannot change the map
  // being walked.
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [share, stream] : streams) stream->cancel();
}

void SegmentFetcher::schedule_loop() {
  if (loop_scheduled_ || !running_) return;
  loop_scheduled_ = true;
  util::eventually(ex_, [w = weak_from_this()] {
    if (auto f = w.lock()) f->loop();
  });
}

void SegmentFetcher::loop() {
  // Cleared first, so that an event during this turn can schedule the next.
  loop_scheduled_ = false;
  if (!running_) return;
  auto node = node_.lock();
  if (!node) return;
  auto [numsegs, authoritative] = node->get_num_segments();
  // Only an authoritative count may reject a segment, since a guess can be too low. Numbers start
  // at 0, so segment 4 of a 4-segment file fails.
  if (authoritative && segnum_ >= numsegs) {
    running_ = false;
    cancel_all();
    node->fetch_failed(this, std::make_exception_ptr(BadSegmentNumberError(
                                 fmt::format("segnum={}, numsegs={}", segnum_, numsegs))));
    return;
  }
  if (blocks_.size() >= k_) {
    running_ = false;
    cancel_all();
    node->process_blocks(this, segnum_, std::move(blocks_));
    return;
  }
  find_shares(*node);
}

bool SegmentFetcher::find_shares(DownloadNode& node) {
  while (blocks_.size() + active_.size() < k_) {
    std::shared_ptr<Share> pick;
    bool held_back = false;  // a candidate waits only for the per-server limit
    for (auto it = unused_.begin(); it != unused_.end();) {
      const auto& s = *it;
      if (!s->is_alive()) {
        it = unused_.erase(it);
        continue;
      }
      // A second copy of a share number in use stays in the list as a spare, in case the first
      // copy fails.
      if (blocks_.count(s->shnum()) != 0 || active_.count(s->shnum()) != 0) {
        ++it;
        continue;
      }
      if (in_use_per_server_[s->server().get()] >= max_per_server_) {
        held_back = true;
        ++it;
        continue;
      }
      pick = s;
      break;
    }
    if (pick) {
      activate(pick);
      continue;
    }
    if (held_back) {
      // With k = 3 and one server holding sh0 to sh2, the limit rises from 1 to 3, starting one
      // more share each time. It is not lowered again.
      ++max_per_server_;
      node.want_more_shares();
      continue;
    }
    if (!no_more_shares_) {
      node.want_more_shares();
      // Waiting is not a failure: add_shares, no_more_shares or a block event schedules the next
      // turn.
      return true;
    }
    // One block and one active share can make at most 2 of 3, so the fetch fails without waiting
    // for the active one.
    running_ = false;
    cancel_all();
    node.fetch_failed(this, out_of_shares());
    return false;
  }
  return true;
}

void SegmentFetcher::activate(const std::shared_ptr<Share>& share) {
  // The share must be in the list. Taking it out for good is what limits it to one request per
  // segment.
  unused_.erase(std::find(unused_.begin(), unused_.end(), share));
  active_[share->shnum()] = share;
  ++in_use_per_server_[share->server().get()];
  auto stream = share->get_block(segnum_);
  streams_[share.get()] = stream;
  stream->subscribe([w = weak_from_this(), share](const BlockEvent& e) {
    if (auto f = w.lock()) f->block_event(share, e);
  });
}

void SegmentFetcher::block_event(const std::shared_ptr<Share>& share, const BlockEvent& event) {
  if (!running_) return;
  auto it = active_.find(share->shnum());
  // Drops an event from a share that is no longer the active one for its number, so the server's
  // count goes down once per activation.
  if (it == active_.end() || it->second != share) return;
  active_.erase(it);
  --in_use_per_server_[share->server().get()];
  streams_.erase(share.get());
  switch (event.state) {
    case BlockState::COMPLETE:
      blocks_[share->shnum()] = std::move(*event.block);
      break;
    case BlockState::DEAD:
      last_failure_ = event.failure;
      break;
    case BlockState::CORRUPT:
    case BlockState::BADSEGNUM:
      break;
  }
  schedule_loop();
}

std::exception_ptr SegmentFetcher::out_of_shares() const {
  const std::string last = last_failure_ ? util::describe_failure(last_failure_) : "None";
  // cancel_all clears only the streams, so shares still active when the fetch failed are seen here
  // and listed as pending.
  if (unused_.empty() && active_.empty() && blocks_.empty()) {
    return std::make_exception_ptr(
        NoSharesError(fmt::format("no shares (need {}). Last failure: {}", k_, last)));
  }
  std::vector<std::string> complete, pending, unused;
  for (const auto& [shnum, block] : blocks_) complete.push_back(fmt::format("sh{}", shnum.value()));
  for (const auto& [shnum, share] : active_) pending.push_back(share->to_string());
  for (const auto& share : unused_) unused.push_back(share->to_string());
  return std::make_exception_ptr(NotEnoughSharesError(fmt::format(
      "ran out of shares: complete={} pending={} overdue={} unused={} need {}. Last failure: {}",
      fmt::join(complete, ","), fmt::join(pending, ","), "", fmt::join(unused, ","), k_, last)));
}

}  // namespace orvanta::immutable::downloader
