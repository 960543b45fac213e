// What the parts of the download engine share: its errors, the events a
// share reader sends for one block request, and its fixed sizes.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>

#include "orvanta/base.h"
#include "orvanta/util/observer.h"

namespace orvanta::immutable::downloader {

// A segment number at or past the file's number of segments.
PLATFORM_ERROR(BadSegmentNumberError, Error,
               "orvanta.immutable.downloader.common.BadSegmentNumberError");
// A segment that does not cover the byte a read wanted next.
PLATFORM_ERROR(WrongSegmentError, Error, "orvanta.immutable.downloader.common.WrongSegmentError");
// A decoded segment whose hash does not prove out in the ciphertext tree.
PLATFORM_ERROR(BadCiphertextHashError, Error,
               "orvanta.immutable.downloader.common.BadCiphertextHashError");
// Bytes a share needs lie past the end of what its server holds.
PLATFORM_ERROR(DataUnavailable, Error, "orvanta.immutable.downloader.share.DataUnavailable");

// What became of one block request to one share.
enum class BlockState {
  COMPLETE,   // the block arrived and proved out
  CORRUPT,    // this share's block for the segment failed its hash
  DEAD,       // the share is unusable
  BADSEGNUM,  // the segment number is past the file's end
};

struct BlockEvent {
  BlockState state = BlockState::COMPLETE;
  // The block (COMPLETE only). The one subscriber may move it out.
  std::shared_ptr<Bytes> block;
  // Why the share died (DEAD only).
  std::exception_ptr failure;

  static BlockEvent complete(Bytes block) {
    return {BlockState::COMPLETE, std::make_shared<Bytes>(std::move(block)), nullptr};
  }
  static BlockEvent corrupt() { return {BlockState::CORRUPT, nullptr, nullptr}; }
  static BlockEvent dead(std::exception_ptr why) { return {BlockState::DEAD, nullptr, why}; }
  static BlockEvent badsegnum() { return {BlockState::BADSEGNUM, nullptr, nullptr}; }
};

using BlockEventStream = util::EventStreamObserver<BlockEvent>;
using BlockEventStreamPtr = std::shared_ptr<BlockEventStream>;

// Existence queries outstanding at once, and when one counts as overdue.
inline constexpr int MAX_OUTSTANDING_QUERIES = 10;
inline constexpr double OVERDUE_TIMEOUT = 10.0;

// First contact with a server that tolerates reads past the end: the bytes
// read at the start, and at the guessed extension-block offset.
inline constexpr uint64_t FIRST_READ_SIZE = 1024;
inline constexpr uint64_t FIRST_UEB_READ_SIZE = 2048;

// Trees sized from a guess are only guesses: a huge size in a capability
// must not size them. Past this many guessed segments a first contact costs
// extra requests.
inline constexpr uint64_t MAX_GUESSED_TREE_LEAVES = uint64_t(1) << 16;

// The log facility of the whole engine.
inline constexpr const char* LOG_FACILITY = "quarn.immutable.download";

}  // namespace orvanta::immutable::downloader
