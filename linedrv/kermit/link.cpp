// Kermit packets on the port: send, read, send-and-wait, error counting and
// the error packet.
#include "linedrv/kermit/link.h"

#include <algorithm>

#include "linedrv/line/port_object.h"
#include "linedrv/engine/job_control.h"
#include "linedrv/engine/line_io.h"
#include "platform/clock.h"

namespace corvane::linedrv::kermit {
namespace {

// A write that failed ends the run with -612, unless a stop (abort, carrier,
// the user-abort check) set the status it ends with.
void send_failed(KermitJob& job) {
  if (job.status == 0 || job.status == kCharSendFailed || job.status == kBufferSendFailed)
    job.status = kBufferSendFailed;
  cleanup(job);
}

int32_t stopped(KermitJob& job) {
  error_packet(job);
  return kReadStopped;
}

// A character read that the idle hook ended: the run stops with -615.
int32_t hook_stopped(KermitJob& job) {
  if (job.status == 0) job.status = kCharSendFailed;
  return stopped(job);
}

}  // namespace

bool send_again(KermitJob& job) {
  for (int32_t i = 0; i < job.link.remote_npad; ++i) {
    if (write_char(job, job.link.remote_padc) < 0) {
      send_failed(job);
      return false;
    }
  }
  if (write_buffer(job, job.sent, job.sent_length) < 0) {
    trace(job, "%s", kTraceSendError);
    send_failed(job);
    return false;
  }
  // Every packet waits for an answer: it goes to the line now, not after
  // the next look at the input.
  hand_on_output(job.port);
  ++job.sent_copies;
  return true;
}

bool send_packet(KermitJob& job, uint8_t type, const uint8_t* data, int32_t count, int check_type) {
  const int check = check_type != 0 ? check_type : job.link.check_type;
  const int32_t room = data_room(kLongestPacket, check);
  job.sent_length = build_packet(job.sent, job.block_number, type, data, std::clamp(count, 0, room), check,
                                 job.link.remote_eol);
  job.sent_copies = 0;
  return send_again(job);
}

int32_t read_packet(KermitJob& job, int32_t mark_wait_s) {
  PortObject* port = job.port;
  uint8_t* buffer = job.block.get();
  if (buffer == nullptr || job.block.capacity() < kPacketBufferSize) {
    if (job.status == 0) job.status = kNoTransferMemory;
    return stopped(job);
  }

  // 1. The mark, within the other side's TIME, whatever else arrives.
  const int32_t wait_s = mark_wait_s > 0 ? mark_wait_s : job.link.remote_time;
  const platform::Timeout limit(static_cast<uint32_t>(std::max<int32_t>(wait_s, 1)) * 1000u);
  int32_t others = 0;
  for (;;) {
    const int32_t wait = std::min<int32_t>(kCharacterWaitMs, limit.remaining());
    if (wait <= 0) return kReadTimedOut;
    const int32_t c = read_char_timed(port, wait);
    if (progress_check(job)) return stopped(job);
    if (c == kReadTimeout) continue;
    if (c < 0) return hook_stopped(job);
    if (c == kMark) break;
    if (c == kCarriageReturn) {
      const bool lost_mark = job.mark_watch && !job.tail_pending && others >= kLostMarkCharacters;
      job.tail_pending = false;
      others = 0;
      if (lost_mark) return kReadBad;
      continue;
    }
    ++others;
  }
  job.tail_pending = false;

  // 2. LEN and the characters it announces; a carriage return ends a packet
  // that came short, a mark starts a new one. LEN is checked before anything
  // is stored past it, so nothing goes beyond the packet buffer.
  int32_t n = 0;
  int32_t want = 1;
  for (;;) {
    const int32_t c = read_char_timed(port, kCharacterWaitMs);
    if (c == kReadTimeout) return kReadTimedOut;
    if (c < 0) return hook_stopped(job);
    if (c == kMark) {
      n = 0;
      want = 1;
      continue;
    }
    if (c == kCarriageReturn) break;
    buffer[n++] = static_cast<uint8_t>(c);
    if (n == 1) {
      if (c < tochar(kShortestPacket) || unchar(static_cast<uint8_t>(c)) > kLongestAccepted) {
        job.tail_pending = true;
        return kReadBad;
      }
      want = 1 + unchar(static_cast<uint8_t>(c));
    }
    if (n >= want) break;
  }

  // 3. The check. A packet given up before its end of line (at LEN's count,
  // or at a carriage return that damage put inside it) may still have a
  // rest coming: its end of line is not another lost mark.
  PacketView view;
  if (!check_packet(buffer, n, job.link.check_type, &view)) {
    // An answer to a copy of the S packet carries the check of S (type 1)
    // whatever the two sides agreed on.
    const bool late_answer = job.late_answers > 0 && check_packet(buffer, n, kCheckSum6, &view) &&
                             view.type == kAck && view.seq == sequence_of(job.block_number - 1);
    if (!late_answer) {
      job.tail_pending = true;
      return kReadBad;
    }
  }
  job.last = view;
  job.last_seq = view.seq;
  job.last_check = view.check;
  job.block_length = view.length;

  // 4. A stop noticed now still ends the run.
  if (progress_check(job)) return stopped(job);
  return view.type;
}

bool count_error(KermitJob& job) {
  ++job.errors;
  if (++job.consecutive_errors < kErrorsInARow) return false;
  job.status = kErrorLimit;
  error_packet(job);
  return true;
}

bool send_and_wait(KermitJob& job, uint8_t type, const uint8_t* data, int32_t count, int check_type) {
  if (!send_packet(job, type, data, count, check_type)) return false;
  // Seconds of silence so far while an S packet is sent again each second.
  int32_t quiet_s = 0;
  bool repeating = type == kSendInit;
  // A late answer to S was passed over: this packet's answer is due within
  // a second of it, unless the packet was lost.
  bool after_late = false;
  for (;;) {
    const int32_t r = read_packet(job, repeating || after_late ? kSendInitRepeatS : 0);
    const int32_t expected = sequence_of(job.block_number);
    if (r == kReadStopped) return false;
    if (repeating && r == kReadTimedOut) {
      quiet_s += kSendInitRepeatS;
      if (quiet_s < job.link.remote_time) {
        if (!send_again(job)) return false;
        continue;
      }
    }
    repeating = false;  // an answer came, or a whole TIME passed in silence
    if (after_late && r == kReadTimedOut) {
      // A receiver that let the copies of S pass quietly before answering
      // again (ours does) let this packet pass with them.
      after_late = false;
      if (!send_again(job)) return false;
      continue;
    }
    after_late = false;
    if (r == kAck && job.late_answers > 0 && job.last_seq == sequence_of(job.block_number - 1)) {
      // The answer to a copy of the S packet, not to this one: sending this
      // one again for it would draw a second answer to this one too, and so
      // on for every packet after (C-Kermit answers every copy at once).
      // The copies went a second apart, and so come their answers: this
      // packet's answer comes within a second of the last of them.
      trace(job, "%s", kTraceLateAck);
      --job.late_answers;
      after_late = true;
      continue;
    }
    if (r == kError) {
      trace(job, "%s", kTraceRemoteAbort);
      job.status = kCancelledByRemote;
      error_packet(job);
      return false;
    }
    if (r == kAck && job.last_seq == expected) {
      ++job.block_number;
      job.consecutive_errors = 0;
      // Copies of S may still draw answers while the next packet waits;
      // once that one is answered, none are looked for.
      job.late_answers = type == kSendInit ? job.sent_copies - 1 : 0;
      return true;
    }
    if (r == kNak && type != kSendInit && job.last_seq == sequence_of(job.block_number + 1)) {
      // The other side asks for the next packet: it has this one.
      job.last.length = 0;
      job.block_length = 0;
      ++job.block_number;
      job.consecutive_errors = 0;
      job.late_answers = 0;
      return true;
    }
    job.answer_timed_out = r == kReadTimedOut;
    if (r == kNak) {
      trace(job, "%s", kTraceNak);
    } else if (r == kReadTimedOut) {
      trace(job, "%s", kTraceTimedOut);
    } else if (r == kAck) {
      trace(job, "%s", kTraceBadAck);
    } else {
      trace(job, "%s", kTraceFunny);
    }
    if (count_error(job)) return false;
    if (!send_again(job)) return false;
  }
}

void error_packet(KermitJob& job) {
  if (job.status != 0 && !job.error_sent && job.port != nullptr) {
    job.error_sent = true;
    // Built apart from the packet kept for sending again, and without the
    // block buffer, which an earlier clean-up may have freed.
    uint8_t packet[kPacketBufferSize];
    const int32_t length =
        build_packet(packet, job.block_number, kError, nullptr, 0, job.link.check_type, job.link.remote_eol);
    const int32_t status = job.status;
    for (int32_t i = 0; i < job.link.remote_npad; ++i)
      if (write_char(job, job.link.remote_padc) < 0) break;
    write_buffer(job, packet, length);
    job.status = status;  // the code the run ends with stays
  }
  cleanup(job);
}

}  // namespace corvane::linedrv::kermit
