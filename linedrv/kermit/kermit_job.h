// KermitJob: the transfer job of a Kermit run, with what the sender and the
// receiver keep besides the engine's common fields.
#pragma once
#include <cstdint>
#include <vector>

#include "linedrv/engine/transfer_job.h"
#include "linedrv/kermit/packet.h"

namespace corvane::linedrv::kermit {

// File bytes the sender reads ahead, more than one data packet can take
// (every four characters a run of 94).
constexpr size_t kReadAhead = 4096;

struct KermitJob : TransferJob {
  Parameters link;                 // what the S-init exchange settled
  int32_t seven_bit = 0;           // option 1003
  int32_t last_seq = 0;            // SEQ of the last packet read
  int32_t last_check = 0;          // the check it carried
  PacketView last;                 // the last packet read (its data in the block buffer)

  // The packet last sent, kept for sending again, and how many times it
  // went out.
  uint8_t sent[kPacketBufferSize] = {};
  int32_t sent_length = 0;
  int32_t sent_copies = 0;
  // Sender: answers still to come for copies of the S packet once it is
  // acknowledged (it went out that many times more than once).
  int32_t late_answers = 0;
  // Sender: the last answer send_and_wait gave up on never came (silence,
  // not a NAK or a damaged packet).
  bool answer_timed_out = false;

  // Once the S-init exchange is over, a packet whose mark was lost (other
  // characters up to an end of line) reads as a bad packet at once instead
  // of a timeout.
  bool mark_watch = false;
  // The rest of a packet that was given up before its end of line is still
  // coming: its end of line is not another lost mark.
  bool tail_pending = false;
  // An E packet has gone out for this run.
  bool error_sent = false;

  // Sender: file bytes read ahead, [ahead_begin, ahead_end) not yet encoded.
  std::vector<uint8_t> ahead;
  size_t ahead_begin = 0;
  size_t ahead_end = 0;
  // Sender: bytes of the current file read so far; never more than its
  // announced size.
  int64_t file_read = 0;
};

}  // namespace corvane::linedrv::kermit
