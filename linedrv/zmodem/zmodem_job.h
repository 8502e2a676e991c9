// ZmodemJob: the transfer job of a Zmodem run, with the fields the sender
// and the receiver keep besides the engine's common ones.
#pragma once
#include <cstdint>

#include "linedrv/engine/transfer_job.h"
#include "linedrv/zmodem/codec.h"

namespace corvane::linedrv::zmodem {

// The window a sender keeps unacknowledged when it uses one.
constexpr int32_t kWindowSize = 4096;

struct ZmodemJob : TransferJob {
  HeaderData header{};           // P0 to P3 of the last header read
  int32_t header_form = 0;       // 'A', 'B', 'C'; 0 garbage; -8 no header start
  bool hex_line_ended = false;   // the last ZHEX header's line was read to its LF
  int32_t garbage = 0;
  int32_t cans = 0;
  uint8_t receiver_flags = 0;    // F0 of the receiver's ZRINIT
  int32_t receiver_buffer = 0;   // P1 * 256 + P0 of the receiver's ZRINIT; 0 unlimited
  int32_t since_wait = 0;        // bytes sent since the receiver last had to answer
  bool resync_pending = false;   // a ZRPOS came: the next block ends its frame with ZCRCW
  bool probe_pending = false;    // the window restarted unanswered: the frame is ZDATA and an empty ZCRCW
  uint32_t pushes_at_look = 0;   // the transmit ring's pushes when the back channel was last looked at
  int32_t extra_zeofs = 0;       // ZEOFs of the last file beyond the one the receiver's answer took
  bool resume = false;           // option 1014
  bool hold_input = false;       // option 1015
  bool window = true;            // option 1017 clears it
  int32_t window_size = kWindowSize;
  int32_t conversion = 0;        // F0 of ZFILE
  int32_t management = 0;        // F1 of ZFILE (the sender's from options 1018 to 1023)

  bool receiver_crc32() const { return (receiver_flags & kCanCrc32) != 0; }
  bool receiver_overlaps() const { return (receiver_flags & kCanOverlapIo) != 0; }
};

}  // namespace corvane::linedrv::zmodem
