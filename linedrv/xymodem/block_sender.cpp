// The block sender: the wait for the receiver's start character, the blocks
// and EOT with their answers, and the retries.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "linedrv/line/port_object.h"
#include "linedrv/engine/file_layer.h"
#include "linedrv/engine/file_walker.h"
#include "linedrv/engine/job_control.h"
#include "linedrv/engine/line_io.h"
#include "linedrv/xymodem/block_transfer.h"
#include "linedrv/xymodem/blocks.h"
#include "platform/clock.h"

namespace corvane::linedrv::xymodem {
namespace {

// read_step's answer when the run must stop (status set).
constexpr int32_t kStopped = -1000;

// A port query whose "not supported" is no failure of the run.
int32_t quietly(PortObject* port, int32_t (*PortOperations::*slot)(PortObject*)) {
  const int32_t saved = port->status;
  const int32_t r = port_call(port, slot);
  port->status = saved;
  return r;
}

// Reads one byte in steps of one second, checking progress after each, for
// up to `ms`: the byte, kReadTimeout, or kStopped. With `output_first`,
// steps that pass while the sender's own output still waits for the line do
// not count: the answer cannot come before the block has gone.
int32_t read_step(XymodemJob& job, int32_t ms, bool output_first) {
  int32_t waited = 0;
  int32_t queued = 0;
  while (waited < ms) {
    const int32_t step = std::min(kStepMs, ms - waited);
    const int32_t c = read_char_timed(job.port, step);
    if (c >= 0) {
      job.heard_at_ms = platform::clock().tick_ms();
      job.turnaround_ms = kAnswerTurnaroundMs;
      return c;
    }
    if (c != kReadTimeout) {  // the idle hook asked to stop
      job.status = kCharSendFailed;
      return kStopped;
    }
    if (progress_check(job) || job.status != 0) return kStopped;
    if (output_first && queued < kQueuedOutputLimitMs && quietly(job.port, &PortOperations::tx_used) >= 1) {
      queued += step;
      continue;
    }
    waited += step;
  }
  return kReadTimeout;
}

// Counts one error of a wait or an answer.
void count_error(XymodemJob& job) {
  ++job.errors;
  ++job.consecutive_errors;
}

// The status a failed write leaves: the write's own failure becomes `code`;
// a stop from a progress check keeps its reason.
void write_failed(XymodemJob& job, int32_t code) {
  if (job.status == 0 || job.status == kCharSendFailed || job.status == kBufferSendFailed) job.status = code;
}

void cancelled(XymodemJob& job) {
  job.status = kCancelledByRemote;
  trace(job, "%s", kTraceRemoteCancel);
}

// Gives the receiver its turnaround before the reply to its last byte goes
// out (see kAnswerTurnaroundMs), then throws away what came meanwhile: start
// characters it repeated, or an answer a noisy line repeated, which read
// later would answer the next block and leave the sender a block ahead of
// the receiver for good. False when the receiver cancelled meanwhile
// (-606) or the run must stop.
bool let_receiver_turn_around(XymodemJob& job) {
  if (job.turnaround_ms <= 0) return true;
  const int32_t passed = static_cast<int32_t>(platform::clock().tick_ms() - job.heard_at_ms);
  if (passed < job.turnaround_ms) wait_line(job.port, job.turnaround_ms - passed);
  job.turnaround_ms = 0;
  for (;;) {
    const int32_t c = read_char_timed(job.port, 0);
    if (c == kReadTimeout) return true;
    if (c < 0) {  // the idle hook asked to stop
      job.status = kCharSendFailed;
      return false;
    }
    if (c == kCan && job.last_char == kCan) {
      cancelled(job);
      return false;
    }
    job.last_char = c;
  }
}

// Reads the next block of the file into the block buffer: 1024 or 128 bytes
// (NUL-padded), or block length 0 at the end of the file. The file's end is
// the size it had when it was opened (Ymodem: the size block 0 announced):
// what it grew by since is not sent, and a file that ends before it (cut
// while it was sent) or cannot be read is not reported as sent: false with
// status -607. False too when a progress check says stop.
bool read_next_block(XymodemJob& job) {
  const int64_t remaining = std::max<int64_t>(0, static_cast<int64_t>(job.file_size) - job.file_offset);
  const int32_t size = block_size_for(job.kind, remaining);
  const int32_t want = static_cast<int32_t>(std::min<int64_t>(size, remaining));
  int32_t got = 0;
  while (got < want) {
    const int32_t n = read_file_data(job, job.block + got, want - got);
    if (n <= 0) break;
    got += n;
  }
  if (got < want) {
    if (job.file == nullptr || !std::ferror(job.file))
      trace(job, kTraceFileEnded, static_cast<long>(job.file_offset + got), static_cast<long>(job.file_size));
    job.status = kFileWriteFailed;
    return false;
  }
  if (got > 0 && got < size) std::memset(job.block + got, 0, static_cast<size_t>(size - got));
  job.block_length = got > 0 ? size : 0;
  job.block_data = got;
  job.copies = 0;
  job.blind_copy = false;
  job.block_number_byte = job.block_number & 0xFF;
  ++job.block_number;
  job.file_offset += got;
  return !progress_check(job);
}

// The slowest of the receiver's last answers, or -1 before it has answered
// kAnswerSamples blocks.
int32_t slowest_answer(const XymodemJob& job) {
  if (job.answers_timed < XymodemJob::kAnswerSamples) return -1;
  return *std::max_element(job.answer_times, job.answer_times + XymodemJob::kAnswerSamples);
}

// How long an answer may take before the block counts as lost (see
// kQuickRetryFloorMs): at least the floor, eight times the slowest recent
// answer, never past the answer time-out.
int32_t answer_patience(const XymodemJob& job) {
  const int32_t slowest = std::max(0, slowest_answer(job));
  return std::min(job.answer_timeout_ms, std::max(kQuickRetryFloorMs, kQuickRetryFactor * slowest));
}

// The wait for the answer to the block just sent: short for the first copy
// of a data block once the receiver's pace is known, else the answer
// time-out (shorter for EOT, see kEotAnswerWaitMs). Sets *quick when short.
int32_t answer_wait(const XymodemJob& job, bool* quick) {
  *quick = false;
  if (job.block_length <= 0) return std::min(job.answer_timeout_ms, kEotAnswerWaitMs);
  if (is_streaming_kind(job.kind) || job.copies != 1 || slowest_answer(job) < 0) return job.answer_timeout_ms;
  const int32_t patience = answer_patience(job);
  *quick = patience < job.answer_timeout_ms;
  return patience;
}

// Notes how long the receiver took to answer a block that went once.
void time_answer(XymodemJob& job) {
  if (job.copies != 1 || job.block_length <= 0) return;
  const auto took = static_cast<int32_t>(job.heard_at_ms - job.block_sent_ms);
  job.answer_times[job.answers_timed % XymodemJob::kAnswerSamples] = std::max(0, took);
  if (++job.answers_timed >= 2 * XymodemJob::kAnswerSamples) job.answers_timed -= XymodemJob::kAnswerSamples;
}

// After a block a copy of which went after a silence: what comes before the
// line has been quiet for the answer patience answers one of its copies,
// and is thrown away, so that it does not pass for the next block's answer. False
// when the receiver cancelled meanwhile (-606) or the run must stop.
bool settle_after_copies(XymodemJob& job) {
  const int32_t quiet = answer_patience(job);
  for (;;) {
    const int32_t c = read_step(job, quiet, false);
    if (c == kStopped) return false;
    if (c == kReadTimeout) return true;
    if (c == kCan && job.last_char == kCan) {
      cancelled(job);
      return false;
    }
    job.last_char = c;
  }
}

// Before a block goes again once a copy of it went after a silence: copies
// may still be on their way, and a copy sent into another makes the
// receiver lose the start of every block after (each taken from the middle
// of one, refused, and answered with another copy). So the line must first
// be quiet for the answer patience. An ACK meanwhile answers one of the
// copies: the block is acknowledged. NoAck when the line went quiet; Stop
// when the receiver cancelled (-606) or the run must stop.
Answer let_copies_arrive(XymodemJob& job) {
  const int32_t quiet = answer_patience(job);
  for (;;) {
    const int32_t c = read_step(job, quiet, false);
    if (c == kStopped) return Answer::Stop;
    if (c == kReadTimeout) return Answer::NoAck;
    if (c == kAck) return Answer::Ack;
    if (c == kCan && job.last_char == kCan) {
      cancelled(job);
      return Answer::Stop;
    }
    job.last_char = c;
  }
}

// After EOT, a stop that leaves the file where it was (the line dropped as
// the receiver left, an abort that came once every block had been
// acknowledged, output that no longer goes anywhere) does not undo a
// delivered file: true, with the status cleared. A cancel from the
// receiver, or any other reason, stays a failure.
bool delivered(XymodemJob& job) {
  if (job.status != kCarrierLost && job.status != kAbortedByUser && job.status != kCharSendFailed &&
      job.status != kBufferSendFailed && job.status != kXmodemEotFailed)
    return false;
  trace(job, "%s", kTraceEotUnanswered);
  job.status = 0;
  return true;
}

}  // namespace

bool wait_for_start(XymodemJob& job) {
  const bool streaming = is_streaming_kind(job.kind);
  for (;;) {
    if (progress_check(job)) return false;
    const int32_t c = read_step(job, job.answer_timeout_ms, false);
    if (c == kStopped) return false;
    const int32_t previous = job.last_char;
    job.last_char = c;
    bool accepted = false;
    if (c == kNak) {
      accepted = true;
      if (job.crc) trace(job, "%s", kTraceChecksumFallback);
      job.crc = 0;
    } else if (c == kWantCrc) {
      accepted = job.crc && !streaming;
    } else if (c == kWantStream) {
      accepted = streaming;
    } else if (c == kCan) {
      if (previous == kCan) {
        cancelled(job);
        return false;
      }
    } else if (c >= 0 && c != kAck) {
      // Garbage; an ACK is only a late answer to the block before.
      if (purge_until_quiet(job) == 0) return false;
    }
    if (accepted) {
      job.consecutive_errors = 0;
      // Start characters the receiver repeated while nobody listened (or
      // during its turnaround) would read as answers to the first block:
      // they go with the turnaround.
      job.turnaround_ms = kStartTurnaroundMs;
      return let_receiver_turn_around(job);
    }
    count_error(job);
    if (job.consecutive_errors >= kMaxErrors) {
      job.status = kXmodemNoStart;
      return false;
    }
  }
}

bool send_block(XymodemJob& job) {
  if (!let_receiver_turn_around(job)) return false;
  // The port's last error tells the answer wait whether this block went out.
  job.port->status = 0;
  if (job.block_length <= 0) {
    trace(job, "%s", kTraceComplete);
    if (write_char(job, kEot) < 0) {
      write_failed(job, kXmodemEotFailed);
      return false;
    }
    // The answer wait runs from here: EOT must not wait in the port's
    // buffer meanwhile.
    hand_on_output(job.port);
    return true;
  }
  if (job.block_number == 0)
    trace(job, "%s", job.block[0] == 0 ? kTraceTerminationBlock : kTraceStartupBlock);
  else
    trace(job, kTraceSendingBlock, static_cast<long>(job.block_number - 1));
  if (write_char(job, job.block_length == kLongBlock ? kStx : kSoh) < 0) {
    trace(job, "%s", kTraceFirstCharFailed);
    write_failed(job, kBufferSendFailed);
    return false;
  }
  if (write_char(job, job.block_number_byte) < 0 || write_char(job, 255 - job.block_number_byte) < 0) {
    trace(job, "%s", kTraceNumberFailed);
    write_failed(job, kBufferSendFailed);
    return false;
  }
  if (write_buffer(job, job.block, job.block_length) < 0) {
    write_failed(job, kBufferSendFailed);
    return false;
  }
  int32_t r;
  if (job.crc) {
    const uint16_t crc = block_crc(job.block, static_cast<size_t>(job.block_length));
    job.check_value = crc;
    r = write_char(job, crc >> 8);
    if (r >= 0) r = write_char(job, crc & 0xFF);
  } else {
    const uint8_t sum = block_checksum(job.block, static_cast<size_t>(job.block_length));
    job.check_value = sum;
    r = write_char(job, sum);
  }
  if (r < 0) {
    trace(job, "%s", kTraceCheckFailed);
    write_failed(job, kBufferSendFailed);
    return false;
  }
  // The block is a question: it goes to the line now, and its answer is
  // timed from here.
  hand_on_output(job.port);
  job.block_sent_ms = platform::clock().tick_ms();
  ++job.copies;
  return true;
}

Answer wait_for_answer(XymodemJob& job, int32_t timeout_ms) {
  PortObject* port = job.port;
  const bool streaming = is_streaming_kind(job.kind);
  if (!streaming) {
    // A write that failed leaves its error; a full buffer waited out, a
    // read that found nothing or a missing operation is no failure.
    const int32_t left = port->status;
    if (left < 0 && left != kOperationNotSupported && left != kReadTimeout && !is_output_full(left))
      return Answer::NoAck;
  } else if (job.block_length > 0 && quietly(port, &PortOperations::rx_used) < 1) {
    return Answer::Ack;  // streaming: silence is consent
  }
  // The wait runs once the block has left. EOT (the only thing queued
  // once every block was acknowledged) is not waited for: a receiver that
  // has left never reads it.
  const int32_t c = read_step(job, timeout_ms, !streaming && job.block_length > 0);
  if (c == kStopped) return Answer::Stop;
  const int32_t previous = job.last_char;
  job.last_char = c;
  if (c == kAck) return Answer::Ack;
  if (c == kReadTimeout) return Answer::NoAck;
  if (c == kNak) {
    if (!streaming) return Answer::NoAck;
    cancelled(job);  // a streaming sender cannot send a block again
    return Answer::Stop;
  }
  if (c == kCan) {
    if (!streaming && previous != kCan) return Answer::NoAck;
    cancelled(job);
    return Answer::Stop;
  }
  return purge_until_quiet(job) == 0 ? Answer::Stop : Answer::NoAck;
}

void send_file(XymodemJob& job) {
  job.sending = 1;
  job.file_time = kNoFileTime;
  if (!start_job(job)) return;
  job.block_number = 1;
  if (job.file_list != nullptr && !job.file_list->next()) {
    job.status = kNoFileToSend;
    cleanup(job);
    return;
  }
  if (!open_file(job)) {
    cleanup(job);
    return;
  }
  job.file_offset = 0;
  job.block_data = 0;
  if (!wait_for_start(job)) {
    cleanup(job);
    return;
  }
  job.event = kEventFileStart;
  if (progress_check(job)) {
    cleanup(job);
    return;
  }
  const bool read = read_next_block(job);
  // An empty file has no first block: Xmodem cannot send it. Ymodem has
  // announced its size in block 0 and ends it with EOT at once.
  const bool empty_ymodem = read && job.block_length == 0 && (job.kind == kKindYmodem || job.kind == kKindYmodemG);
  if (!read || (job.block_length == 0 && !empty_ymodem)) {
    if (job.status != kAbortedByUser && job.status != kCarrierLost) job.status = kFileWriteFailed;
    cleanup(job);
    return;
  }
  int32_t silences = 0;  // EOT copies met by silence
  for (;;) {
    const bool eot = job.block_length <= 0;
    // Every block has been acknowledged once EOT goes: the receiver holds
    // the whole file, and nothing that happens now calls for the cancel.
    if (eot) job.cancel_done = true;
    if (!send_block(job)) {
      if (eot && delivered(job)) break;
      cleanup(job);
      return;
    }
    bool quick = false;
    const int32_t wait_ms = answer_wait(job, &quick);
    Answer answer = wait_for_answer(job, wait_ms);
    if (answer == Answer::NoAck && job.status == 0 && !eot && !is_streaming_kind(job.kind)) {
      const bool silent = job.last_char == kReadTimeout;
      if (quick && silent) trace(job, kTraceQuickRetry, wait_ms);
      if (job.blind_copy) answer = let_copies_arrive(job);
      if (answer == Answer::NoAck && silent) job.blind_copy = true;
    }
    if (answer == Answer::Stop) {
      if (eot && delivered(job)) break;
      cleanup(job);
      return;
    }
    if (answer == Answer::Ack) {
      job.consecutive_errors = 0;
      job.position += job.block_data;
      if (eot) break;  // EOT taken: the file is done
      time_answer(job);
      if (job.blind_copy && !settle_after_copies(job)) {
        cleanup(job);
        return;
      }
      // Once a data block is acknowledged the receiver says nothing until
      // the next block has come, so whatever waits now is the line's noise:
      // an ACK repeated on the way, read as the next block's answer, moved
      // the sender on past a block the receiver had refused, and the two
      // lost step for good.
      if (!is_streaming_kind(job.kind)) drain_input(job.port);
      if (!read_next_block(job)) {
        cleanup(job);
        return;
      }
      continue;
    }
    if (job.status != 0) {
      cleanup(job);
      return;
    }
    if (eot && job.last_char == kReadTimeout && ++silences >= kEotCopies) {
      // The receiver took the file and left without an answer we could
      // read (see kEotCopies).
      trace(job, "%s", kTraceEotUnanswered);
      break;
    }
    count_error(job);
    if (job.consecutive_errors >= kMaxErrors) {
      trace(job, "%s", kTraceErrorLimit);
      job.status = kErrorLimit;
      job.cancel_done = false;  // a receiver that still talks hears why
      cleanup(job);
      return;
    }
  }
  // The file is delivered: a stop asked for at this report (the line
  // dropping as the receiver leaves, an abort that came too late) does not
  // undo it.
  job.event = kEventFileEnd;
  if (progress_check(job) && (job.status == kCarrierLost || job.status == kAbortedByUser)) job.status = 0;
  cleanup(job);
}

}  // namespace corvane::linedrv::xymodem
