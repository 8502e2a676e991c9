// The block receiver: the start character, each block checked for its
// numbers, sequence and check value, duplicates, EOT, and the file written.
#include <algorithm>

#include "linedrv/line/port_object.h"
#include "linedrv/engine/file_layer.h"
#include "linedrv/engine/job_control.h"
#include "linedrv/engine/line_io.h"
#include "linedrv/xymodem/block_transfer.h"
#include "linedrv/xymodem/blocks.h"

namespace corvane::linedrv::xymodem {
namespace {

// After this many consecutive failures waiting for block 1, a receiver that
// asked for CRC-16 asks for the checksum instead.
constexpr int32_t kChecksumFallbackErrors = 3;

// One byte of a block, or the reason there is none.
enum class Byte { Got, Timeout, Stop };

Byte read_byte(XymodemJob& job, int32_t ms, int32_t* out) {
  const int32_t c = read_char_timed(job.port, ms);
  if (c >= 0) {
    *out = c;
    return Byte::Got;
  }
  if (c == kReadTimeout) return Byte::Timeout;
  job.status = kCharSendFailed;  // the idle hook asked to stop
  return Byte::Stop;
}

// The first character of a block, read in steps of a second with progress
// checks: the byte, kReadTimeout, or kBlockFailed (status set or stop).
int32_t read_first(XymodemJob& job, int32_t ms) {
  for (int32_t waited = 0; waited < ms; waited += kStepMs) {
    int32_t c = 0;
    switch (read_byte(job, std::min(kStepMs, ms - waited), &c)) {
      case Byte::Got: return c;
      case Byte::Stop: return kBlockFailed;
      case Byte::Timeout: break;
    }
    if (progress_check(job) || job.status != 0) return kBlockFailed;
  }
  return kReadTimeout;
}

void count_error(XymodemJob& job) {
  ++job.errors;
  ++job.consecutive_errors;
}

// An EOT is the end only when nothing follows it: a block whose first
// character was lost may go on with a 4 as its number.
bool eot_stands_alone(XymodemJob& job) { return read_char_timed(job.port, kEotQuietMs) == kReadTimeout; }

// A block that cannot be taken: once the line is quiet, ask for it again.
// A streaming sender never sends a block twice: the run ends (-610). False
// when the run must end.
bool reject_block(XymodemJob& job) {
  count_error(job);
  if (is_streaming_kind(job.kind) && !job.answering) {
    job.status = kErrorLimit;
    return false;
  }
  if (purge_until_quiet(job, kResyncQuietMs) == 0) return false;
  return send_start(job);
}

// The end of a file that could not be stored whole is refused: the EOT and
// each EOT that follows it are answered with two CANs rather than an ACK,
// until the sender gives up or goes quiet. A sender that clears its input
// after each EOT it sends (lrzsz does) throws away a cancel sent all at
// once, and would wait out its time-outs before it gave up.
void refuse_end(XymodemJob& job) {
  static const uint8_t kRefusal[2] = {kCan, kCan};
  for (int32_t answered = 0; answered < kMaxErrors; ++answered) {
    if (write_buffer(job, kRefusal, 2) < 0) return;
    if (read_char_timed(job.port, kStepMs) != kEot) return;
  }
}

bool send_ack(XymodemJob& job, int32_t failure) {
  if (write_char(job, kAck) >= 0) return true;
  if (job.status == 0 || job.status == kCharSendFailed) job.status = failure;
  return false;
}

}  // namespace

bool send_start(XymodemJob& job) {
  uint8_t c = kNak;
  if (job.block_number < 2) {
    if (is_streaming_kind(job.kind))
      c = kWantStream;
    else if (job.crc)
      c = kWantCrc;
  }
  if (write_char(job, c) >= 0) return true;
  if (job.status == 0 || job.status == kCharSendFailed) job.status = kXmodemStartFailed;
  return false;
}

int32_t receive_block(XymodemJob& job) {
  const bool streaming = is_streaming_kind(job.kind);
  for (;;) {
    if (job.consecutive_errors >= kMaxErrors) {
      job.status = kErrorLimit;
      return kBlockFailed;
    }
    if (progress_check(job)) return kBlockFailed;

    // The first character.
    const int32_t wait_ms = job.block_number < 2 ? kFirstBlockWaitMs : kBlockWaitMs;
    int32_t first = kReadTimeout;
    if (streaming && !job.answering && job.block_number >= 2) {
      // A streaming sender sends the next block right behind the last one.
      // Silence after a block means the sender waits for its answer (it took
      // the "G" without streaming): it gets the answer now, and every block
      // is answered from here on.
      first = read_first(job, kStreamPauseMs);
      if (first == kReadTimeout) {
        trace(job, "%s", kTraceAnswering);
        job.answering = true;
        if (!send_ack(job, kXmodemAckFailed)) return kBlockFailed;
        first = read_first(job, wait_ms - kStreamPauseMs);
      }
    } else {
      first = read_first(job, wait_ms);
    }
    if (first == kBlockFailed) return kBlockFailed;
    const int32_t previous = job.last_char;
    job.last_char = first;
    int32_t length = 0;
    if (first == kSoh) {
      length = kShortBlock;
    } else if (first == kStx) {
      length = kLongBlock;
    } else if (first == kEot && eot_stands_alone(job)) {
      return kEot;
    } else if (first == kCan) {
      if (previous == kCan) {
        job.status = kCancelledByRemote;
        trace(job, "%s", kTraceRemoteCancel);
        return kBlockFailed;
      }
      continue;  // the second of a cancel is on its way
    }
    if (length == 0) {
      if (first >= 0 && purge_until_quiet(job, kGarbageQuietMs) == 0) return kBlockFailed;
      count_error(job);
      if (job.consecutive_errors >= kChecksumFallbackErrors && job.block_number == 1 && !streaming) job.crc = 0;
      if (job.consecutive_errors >= kMaxErrors) {
        job.status = kXmodemNoStart;
        return kBlockFailed;
      }
      if (!send_start(job)) return kBlockFailed;
      continue;
    }

    // The block number and its complement.
    int32_t number = 0, complement = 0;
    Byte got = read_byte(job, kByteWaitMs, &number);
    if (got == Byte::Got) got = read_byte(job, kByteWaitMs, &complement);
    if (got == Byte::Stop) return kBlockFailed;
    if (got == Byte::Timeout) {
      if (!reject_block(job)) return kBlockFailed;
      continue;
    }
    if (number + complement != 255) {
      trace(job, kTraceBadNumbers, number, complement);
      if (!reject_block(job)) return kBlockFailed;
      continue;
    }

    // The data, then the check value.
    for (int32_t i = 0; i < length && got == Byte::Got; ++i) {
      int32_t b = 0;
      got = read_byte(job, kByteWaitMs, &b);
      job.block[i] = static_cast<uint8_t>(b);
    }
    int32_t received_check = 0;
    for (int32_t i = 0; i < (job.crc ? 2 : 1) && got == Byte::Got; ++i) {
      int32_t b = 0;
      got = read_byte(job, kByteWaitMs, &b);
      received_check = (received_check << 8) | b;
    }
    if (got == Byte::Stop) return kBlockFailed;
    if (got == Byte::Timeout) {
      if (!reject_block(job)) return kBlockFailed;
      continue;
    }
    job.check_value = received_check;
    job.block_number_byte = number;

    // Its place in the sequence.
    const int32_t expected = job.block_number & 0xFF;
    if (number == ((expected - 1) & 0xFF)) {
      // The sender did not hear the last answer: the block is here already.
      // (A streaming sender never sends a block twice: this one waits for
      // answers.)
      trace(job, kTraceDuplicate, static_cast<long>(number));
      count_error(job);
      if (streaming && !job.answering) {
        trace(job, "%s", kTraceAnswering);
        job.answering = true;
      }
      if (!send_ack(job, kXmodemAckFailed)) return kBlockFailed;
      continue;
    }
    if (number != expected) {
      trace(job, kTraceOutOfSequence, static_cast<long>(job.block_number));
      if (!reject_block(job)) return kBlockFailed;
      continue;
    }

    // Its check value.
    const size_t count = static_cast<size_t>(length);
    const bool good = job.crc ? block_crc(job.block, count) == received_check
                              : block_checksum(job.block, count) == received_check;
    if (!good) {
      trace(job, job.crc ? kTraceBadCrc : kTraceBadChecksum, static_cast<long>(job.block_number));
      if (!reject_block(job)) return kBlockFailed;
      continue;
    }

    trace(job, kTraceBlockRead, length, static_cast<long>(job.block_number));
    ++job.block_number;
    job.block_length = length;
    // Ymodem: nothing past the size block 0 announced is written.
    if (job.size_announced)
      job.block_length = static_cast<int32_t>(
          std::clamp<int64_t>(static_cast<int64_t>(job.file_size) - job.position, 0, length));
    return first;
  }
}

void receive_file(XymodemJob& job) {
  job.sending = 0;
  if (!start_job(job)) return;
  job.block_number = 1;
  job.answering = false;
  if (!open_file(job)) {
    cleanup(job);
    return;
  }
  job.event = kEventFileStart;
  if (progress_check(job) || !send_start(job)) {
    cleanup(job);
    return;
  }
  const bool streaming = is_streaming_kind(job.kind);
  for (;;) {
    const int32_t type = receive_block(job);
    if (type == kBlockFailed) {
      cleanup(job);
      return;
    }
    if (type == kEot) {
      // The file is closed before its end is acknowledged: one that could
      // not be stored whole gets the cancel, not the ACK.
      if (close_and_stamp(job) < 0) {
        refuse_end(job);
        cleanup(job);
        return;
      }
      if (send_ack(job, kXmodemAckFailed)) trace(job, "%s", kTraceEndOfFile);
      break;
    }
    const int32_t length = job.block_length;
    if (length > 0 && write_file_data(job, job.block, length) != length) {
      job.status = kFileWriteFailed;
      cleanup(job);
      return;
    }
    job.position += length;
    if ((!streaming || job.answering) && !send_ack(job, kXmodemAckFailed)) break;
    job.consecutive_errors = 0;
  }
  job.event = kEventFileEnd;
  progress_check(job);
  cleanup(job);
}

}  // namespace corvane::linedrv::xymodem
