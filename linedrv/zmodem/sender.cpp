// The Zmodem sender: OpenLink, SendFile, SendFileData, SendDataFrame,
// BackChannel and CloseLink over the files of the job's list.
#include <algorithm>
#include <string>

#include "linedrv/line/port_object.h"
#include "linedrv/engine/crc.h"
#include "linedrv/engine/engine_clock.h"
#include "linedrv/engine/file_layer.h"
#include "linedrv/engine/file_walker.h"
#include "linedrv/engine/job_control.h"
#include "linedrv/engine/line_io.h"
#include "linedrv/engine/file_info.h"
#include "linedrv/zmodem/frames.h"
#include "linedrv/zmodem/zmodem.h"
#include "platform/clock.h"

namespace corvane::linedrv::zmodem {
namespace {

constexpr char kTraceNoRqinit[] = "OpenLink: Error sending ZRQINIT";
constexpr char kTraceGotRinit[] = "OpenLink: Got ZRINIT";
constexpr char kTraceNotRinit[] = "OpenLink: got %d instead of ZRINIT";
constexpr char kTraceSendingName[] = "SendFile: sending filename & size";
constexpr char kTraceStripped[] = "Stripped filename: %s";
constexpr char kTraceCrc32[] = "Sending with CRC-32";
constexpr char kTraceSkipped[] = "SendFile: received a ZSKIP frame";
constexpr char kTraceFileAnswer[] = "SendFile: read frame type %d";
constexpr char kTraceAck[] = "SendFile: received an ACK frame";
constexpr char kTraceRepositioned[] = "SendFileData: ZRPOS location %ld";
constexpr char kTraceDataAnswer[] = "SendFile: frame type %d";
constexpr char kTraceNoFin[] = "Error sending ZFIN frame";
constexpr char kTraceNotFin[] = "CloseLink: got %d instead of ZFIN";
constexpr char kTraceBacktalk[] = "BackChannel: backtalk ZCAN/ZPAD";
constexpr char kTraceSending[] = "SendDataFrame: sending @%ld";
constexpr char kTraceBackGarbage[] = "BackChannel: garbage detected";
constexpr char kTraceBackGarbageExceeded[] = "BackChannel: exceeded garbage count";
constexpr char kTraceCrcAsked[] = "SendFile: CRC of %ld bytes asked";

constexpr int32_t kBackChannelMs = 70;
// The file is read for a receiver's ZCRC with a progress check every this
// many bytes.
constexpr int32_t kCrcCheckEvery = 1 << 20;
// BackChannel's garbage count rises by this for every byte; a trace comes at
// every eighth byte from the first, and the 52nd gives up.
constexpr int32_t kBackGarbageStep = 2;
constexpr int32_t kBackGarbageTraceEvery = 8;
constexpr int32_t kBackGarbageBytes = 52;

// SendDataFrame's answer when no header has been read for the caller.
constexpr int32_t kNoHeaderRead = -1;

enum class BackTalk { Nothing, PadOrCan, GaveUp };

const HeaderData kZeroData{0, 0, 0, 0};

int32_t send_empty(ZmodemJob& job, uint8_t end) { return send_subpacket(job, nullptr, 0, end); }

// Between two subpackets of a frame, on a kind that gathers our output in
// its transmit ring: whether anything has left for the line since the back
// channel was last looked at. While the subpackets only gather, another
// look would see what the last one saw, microseconds later, and cost a
// system call; what they are gathered for has not left yet.
bool output_left_since_look(ZmodemJob& job) {
  const PortObject* port = job.port;
  if (!port->output_in_tx_ring || port->tx_ring.data == nullptr || ring_input_waiting(port) > 0) return true;
  if (port->tx_ring.pushes == job.pushes_at_look) return false;
  job.pushes_at_look = port->tx_ring.pushes;
  return true;
}

// How long a full line may take nothing before the sender stops waiting
// for it between subpackets.
constexpr int32_t kStalledLineMs = 1000;

// Room a subpacket of plain data takes on the line, with its escapes and
// trailer to spare.
constexpr uint32_t kSubpacketRoom = kMaxSubpacket + 64;

// Whether the line cannot take another subpacket yet: the kind's transmit
// ring holds more than the device has taken (a slow line, or a reader that
// sets the pace). The sender then waits between subpackets rather than in
// the next subpacket's write, and looks at the back channel each time the
// line wakes it: a ZRPOS is seen while what waits in the ring can still be
// dropped; inside the write it would be seen only once the whole ring had
// gone, up to 4 kB of line time later, all of it for the receiver to throw
// away.
bool line_full(ZmodemJob& job) {
  PortObject* port = job.port;
  const SoftRing& ring = port->tx_ring;
  if (!port->output_in_tx_ring || ring.data == nullptr || ring.size < 2 * kSubpacketRoom) return false;
  if (ring.size - ring.count >= kSubpacketRoom) return false;
  hand_on_output(port);
  return ring.size - ring.count < kSubpacketRoom;
}

// BackChannel: what the receiver has said while data flows, without
// waiting when it has said nothing.
BackTalk back_channel(ZmodemJob& job) {
  job.pushes_at_look = job.port->tx_ring.pushes;
  if (port_call(job.port, &PortOperations::rx_used) == 0) return BackTalk::Nothing;
  for (;;) {
    const int32_t c = read_char_timed(job.port, kBackChannelMs);
    if (c < 0) return BackTalk::Nothing;
    if (c == kCan || c == kZpad) return BackTalk::PadOrCan;
    if (c == kXon || c == kXoff) continue;
    job.garbage += kBackGarbageStep;
    const int32_t bytes = job.garbage / kBackGarbageStep;
    if ((bytes - 1) % kBackGarbageTraceEvery == 0) trace(job, "%s", kTraceBackGarbage);
    if (bytes >= kBackGarbageBytes) {
      trace(job, "%s", kTraceBackGarbageExceeded);
      send_empty(job, kZcrce);
      return BackTalk::GaveUp;
    }
  }
}

// What is still queued for the line was sent from the old position, and
// the receiver drops all of it until the next ZDATA header: it is discarded
// rather than made to cross the line first (on a pty or a network many
// kilobytes may wait). The purge may cut an escape (a ZDLE whose partner is
// gone, or a telnet 255 whose double is), which would swallow the next
// byte: two plain bytes give such a half something to take. They must not
// be ZPADs: an empty ZCRCE subpacket may follow at once, and "**" ZDLE "h"
// reads as a header of type "h" that the receiver answers with ZRPOS again.
constexpr uint8_t kPurgeFiller = 'x';

void drop_queued_output(ZmodemJob& job) {
  PortObject* port = job.port;
  if (port->ops.clear_tx == nullptr) return;
  const int32_t saved = port->status;
  const int32_t cleared = port->ops.clear_tx(port);
  port->status = saved;
  if (cleared < 0) return;
  write_char(job, kPurgeFiller);
  write_char(job, kPurgeFiller);
}

// Takes the position of a ZRPOS (kept within the file) and moves the file there.
void reposition(ZmodemJob& job) {
  job.position = std::clamp(data_position(job.header), 0, job.file_size);
  seek_file(job, job.position);
  drop_queued_output(job);
  trace(job, kTraceRepositioned, static_cast<long>(job.position));
}

// OpenLink: one ZRQINIT, then headers until the receiver's ZRINIT.
bool open_link(ZmodemJob& job) {
  if (send_header(job, kFormHex, kZrqinit, kZeroData) < 0) {
    trace(job, "%s", kTraceNoRqinit);
    return false;
  }
  for (;;) {
    const int32_t type = read_frame_header(job, false);
    if (job.status < 0) return false;
    if (type == kZrinit) {
      trace(job, "%s", kTraceGotRinit);
      job.receiver_buffer = job.header[kP0] | job.header[kP1] << 8;
      job.receiver_flags = job.header[kF0];
      return true;
    }
    trace(job, kTraceNotRinit, type);
    if (count_error(job)) return false;
  }
}

// Reads the next block of the frame into the block buffer: its length, and
// whether it ends the frame. A negative answer when the file gave nothing.
int32_t next_block(ZmodemJob& job, bool* ends_frame) {
  if (job.probe_pending) {
    *ends_frame = true;
    return 0;
  }
  int32_t want = std::min(kMaxSubpacket, job.block.capacity());
  if (job.receiver_buffer > 0) want = std::min(want, job.receiver_buffer - job.since_wait);
  want = std::min(want, job.file_size - job.position);
  const int32_t got = want > 0 ? read_file_data(job, job.block, want) : 0;
  if (got <= 0) {
    job.status = kNoTransferMemory;  // the file gave nothing where it should have
    cleanup(job);
    return job.status;
  }
  job.position += got;
  job.since_wait += got;
  if (job.receiver_buffer > 0)
    *ends_frame = job.since_wait >= job.receiver_buffer;
  else
    *ends_frame = !job.receiver_overlaps();
  if (job.position >= job.file_size) *ends_frame = true;
  if (job.resync_pending) {
    // The first block after a ZRPOS ends its frame with ZCRCW: the sender
    // goes on once the receiver has confirmed it, so that it does not pile
    // more data behind what is still in flight from the old position (which
    // the receiver drops as garbage, and too much of which makes it ask again).
    *ends_frame = true;
    job.resync_pending = false;
  }
  return got;
}

// With the window full, waits for the receiver's acknowledgements. A ZACK
// moves the window on to the position it acknowledges. Silence or a bad
// header may hide a ZRPOS we could not read: the receiver then searches
// for a ZDATA header, and anything else (a subpacket asking for a fresh
// ZACK) is garbage to it, which even keeps its search from timing out. So
// the frame starts again from the last acknowledged position, with a ZDATA
// header: a receiver that is elsewhere answers it with a ZRPOS, one that
// only lost a ZACK finds a broken subpacket and does the same. Answers
// kNoHeaderRead when the window has room again, else the header the caller
// must handle (or a negative status).
int32_t wait_for_window(ZmodemJob& job, int32_t* window_start) {
  while (job.position - *window_start >= job.window_size) {
    const int32_t type = read_frame_header(job, true);
    if (job.status < 0) return job.status;
    if (type == kZack) {
      const int32_t acked = data_position(job.header);
      if (acked > *window_start && acked <= job.position) *window_start = acked;
      job.consecutive_errors = 0;
      continue;
    }
    if (type >= 0) return type;
    job.position = *window_start;
    seek_file(job, job.position);
    drop_queued_output(job);
    job.probe_pending = true;
    job.since_wait = 0;
    if (send_binary_header(job, kZdata, position_data(job.position)) < 0) return job.status;
  }
  return kNoHeaderRead;
}

// SendDataFrame: one ZDATA frame. Answers kNoHeaderRead (the caller reads
// the receiver's answer), a header already read for the caller, or a
// negative status.
int32_t send_data_frame(ZmodemJob& job) {
  job.garbage = 0;
  switch (back_channel(job)) {
    case BackTalk::PadOrCan:
      trace(job, "%s", kTraceBacktalk);
      send_empty(job, kZcrce);
      return kNoHeaderRead;
    case BackTalk::GaveUp: return kNoHeaderRead;
    case BackTalk::Nothing: break;
  }
  if (send_binary_header(job, kZdata, position_data(job.position)) < 0) return job.status;
  job.since_wait = 0;
  int32_t window_start = job.position;
  // A full line is waited for here as long as it takes something; one that
  // has taken nothing for kStalledLineMs is left to the next subpacket's
  // write, which waits and fails by WriteChar's rules.
  bool was_full = false;
  uint32_t pushes_seen = 0;
  uint32_t moved_at = 0;
  for (;;) {
    if (progress_check(job)) return job.status;
    bool full = false;
    bool moved = false;
    if (!job.window) {
      full = line_full(job);
      if (full) {
        const uint32_t now = platform::clock().tick_ms();
        moved = job.port->tx_ring.pushes != pushes_seen;
        if (!was_full || moved) {
          pushes_seen = job.port->tx_ring.pushes;
          moved_at = now;
        } else if (static_cast<int32_t>(now - moved_at) >= kStalledLineMs) {
          full = false;
        }
      }
      was_full = full;
      switch (full || output_left_since_look(job) ? back_channel(job) : BackTalk::Nothing) {
        case BackTalk::PadOrCan:
          trace(job, "%s", kTraceBacktalk);
          send_empty(job, kZcrce);
          return kNoHeaderRead;
        case BackTalk::GaveUp: return kNoHeaderRead;
        case BackTalk::Nothing: break;
      }
    } else if (const int32_t answer = wait_for_window(job, &window_start); answer != kNoHeaderRead) {
      return answer;
    }
    if (full) {
      // A device that woke us and then took nothing gets a plain tick
      // before it is asked again, so that such a line is never spun on.
      const int32_t r = moved ? wait_output_room(job.port, kIdleTickMs) : wait_line(job.port, kIdleTickMs);
      if (r < 0) return job.status = kCharSendFailed;
      continue;
    }
    trace(job, kTraceSending, static_cast<long>(job.position));
    bool ends_frame = false;
    const int32_t length = next_block(job, &ends_frame);
    if (length < 0) return job.status;
    job.block_length = length;
    const uint8_t end = ends_frame ? kZcrcw : job.window ? kZcrcq : kZcrcg;
    if (send_subpacket(job, job.block, length, end) < 0) return job.status < 0 ? job.status : kCharSendFailed;
    ++job.block_number;
    if (ends_frame) return kNoHeaderRead;
  }
}

// SendFileData: frames until the whole file has gone, then ZEOF until the
// receiver confirms the file with its next ZRINIT (or skips it). A ZRPOS in
// answer to the ZEOF sends the missing part again. The ZEOFs beyond the one
// the receiver's answer took are counted (extra_zeofs): a receiver may
// answer each of them with a ZRINIT of its own later.
void send_file_data(ZmodemJob& job) {
  int32_t zeofs = 0;
  for (;;) {
    while (job.position < job.file_size) {
      int32_t type = send_data_frame(job);
      if (job.status < 0) return;
      for (;;) {
        if (type == kNoHeaderRead) type = read_frame_header(job, false);
        if (job.status < 0) return;
        if (type == kZack) {
          trace(job, "%s", kTraceAck);
          job.consecutive_errors = 0;
          job.probe_pending = false;
          break;
        }
        if (type == kZrpos) {
          // The receiver said where it stands: the next frame carries data
          // from there at once, its first block ending with ZCRCW (see
          // next_block).
          reposition(job);
          job.probe_pending = false;
          job.resync_pending = true;
          break;
        }
        if (type == kZrinit || type == kZskip) {
          job.status = kCancelledByRemote;
          return;
        }
        trace(job, kTraceDataAnswer, type);
        type = kNoHeaderRead;
      }
    }
    if (send_binary_header(job, kZeof, position_data(job.position)) < 0) return;
    ++zeofs;
    bool resend = false;
    while (!resend) {
      const int32_t type = read_frame_header(job, false);
      if (job.status < 0) return;
      if (type == kZrpos) {
        reposition(job);
        job.probe_pending = false;
        job.resync_pending = true;
        resend = true;
      } else if (type != kZack) {
        job.extra_zeofs = zeofs - 1;
        return;  // ZRINIT, ZSKIP or whatever else the receiver moved on with
      }
    }
  }
}

// Whether another header starts within `ms` (its ZPAD is left waiting);
// other bytes before it are dropped.
bool header_follows(ZmodemJob& job, int32_t ms) {
  PortObject* port = job.port;
  const int32_t saved = port->status;
  const uint32_t start = platform::clock().tick_ms();
  bool found = false;
  for (;;) {
    if (port_call(port, &PortOperations::rx_used) > 0) {
      if (port_call(port, &PortOperations::peek_char) == kZpad) {
        found = true;
        break;
      }
      port_call(port, &PortOperations::read_char);
      continue;
    }
    const int32_t left = ms - static_cast<int32_t>(platform::clock().tick_ms() - start);
    if (left <= 0 || progress_check(job)) break;
    // A plain sleep rather than a timed read, which would take the ZPAD
    // the header reader needs; this wait comes once at the start of a file.
    if (wait_line(port, std::min(left, kIdleTickMs)) < 0) break;
  }
  port->status = saved;
  return found;
}

// A receiver's ZCRC: the CRC-32 of the first bytes of the file (as many as
// it asks, the whole file for 0 or more than there is), so that it can tell
// whether what it holds is the start of this file. The answer is a ZCRC
// header with the CRC, lowest byte first.
void answer_crc(ZmodemJob& job) {
  int32_t length = data_position(job.header);
  if (length <= 0 || length > job.file_size) length = job.file_size;
  trace(job, kTraceCrcAsked, static_cast<long>(length));
  uint32_t crc = kCrc32Start;
  seek_file(job, 0);
  for (int32_t left = length; left > 0;) {
    // A long file is read with a look at the run every megabyte.
    if (left < length && (length - left) % kCrcCheckEvery == 0 && progress_check(job)) return;
    const int32_t got = read_file_data(job, job.block, std::min(left, job.block.capacity()));
    if (got <= 0) break;
    crc = crc32_update(crc, job.block, static_cast<size_t>(got));
    left -= got;
  }
  seek_file(job, job.position);
  send_binary_header(job, kZcrc, position_data(static_cast<int32_t>(crc32_final(crc))));
}

// SendFile: offers the file with ZFILE until the receiver skips it or says
// where to start. 
void send_file(ZmodemJob& job, const char* info, int32_t info_length) {
  job.start_position = 0;
  job.extra_zeofs = 0;
  job.probe_pending = false;
  job.resync_pending = false;
  bool offer = true;
  for (;;) {
    if (offer) {
      if (job.receiver_crc32()) trace(job, "%s", kTraceCrc32);
      const HeaderData flags{0, 0, static_cast<uint8_t>(job.management),
                             static_cast<uint8_t>(job.resume ? kConvResume : 0)};
      if (send_binary_header(job, kZfile, flags) < 0) return;
      if (send_subpacket(job, reinterpret_cast<const uint8_t*>(info), info_length, kZcrcw) < 0) return;
    }
    offer = true;
    const int32_t type = read_frame_header(job, false);
    if (job.status < 0) return;
    switch (type) {
      case kZskip:
        trace(job, "%s", kTraceSkipped);
        // The receiver may still answer an earlier copy of this ZFILE (one
        // sent again for a ZRINIT that crossed it) with another ZSKIP; taken
        // for the next file's answer it would skip that file too. What is
        // still under way is let go by before the next offer.
        purge_until_quiet(job);
        return;
      case kZrpos:
        reposition(job);
        job.start_position = job.position;  // a resume sends only what is missing
        send_file_data(job);
        return;
      case kZcrc:
        answer_crc(job);
        offer = false;
        continue;
      case kZrinit:
        // Both ends spoke first: the receiver's answer to our ZRQINIT
        // crossed the offer, and its answer to the offer (a ZRPOS or ZSKIP)
        // follows. Offered again, the file would be taken twice and the
        // data started over from the second answer. The offer goes again
        // only when no other header comes within a header search's
        // time-out: the receiver did not get it.
        if (header_follows(job, kPadTimeoutMs)) offer = false;
        continue;
      default:
        trace(job, kTraceFileAnswer, type);
        if (count_error(job)) return;
        continue;
    }
  }
}

// Whether a status means the line has gone: no carrier, or the port can no
// longer be written or read.
bool line_gone(int32_t status) {
  return status == kCarrierLost || status == kCharSendFailed || status == kBufferSendFailed;
}

// CloseLink: ZFIN until the receiver answers ZFIN, then "OO". Every file has
// been confirmed when it starts, so nothing is left to cancel, and a line
// that drops now (a receiver that leaves as soon as it has answered, its
// caller hanging up) closes the session as well as the answer would.
// A ZRINIT that answers one of the last file's extra ZEOFs is passed over:
// answered with ZFIN again, the second ZFIN would reach a receiver that has
// answered the first and waits for "OO", and it would leave before its
// answer was read. A ZRINIT beyond those says the receiver did not get the
// ZFIN, which goes again. A garbled answer sends ZFIN again at once (the
// receiver, which answered and now waits for "OO", may take the repeat for
// it and leave). Ten seconds of silence mean it has left: the run ends as
// well as when the answer arrives, as lrzsz's sz does.
// True when the session closed.
bool close_link(ZmodemJob& job) {
  const bool cancel_done = job.cancel_done;
  job.cancel_done = true;
  const auto line_went = [&job, cancel_done] {
    if (!line_gone(job.status)) {
      job.cancel_done = cancel_done;
      return false;
    }
    job.status = 0;
    return true;
  };
  int32_t late_zrinits = job.extra_zeofs;
  bool send_fin = true;
  for (;;) {
    if (send_fin && send_header(job, kFormHex, kZfin, kZeroData) < 0) {
      trace(job, "%s", kTraceNoFin);
      if (job.status == 0) job.status = kBufferSendFailed;
      return line_went();
    }
    send_fin = true;
    const int32_t type = read_frame_header(job, true);
    if (job.status < 0) return line_went();
    if (type == kZfin) break;
    trace(job, kTraceNotFin, type);
    if (type == kZrinit && late_zrinits > 0) {
      --late_zrinits;
      send_fin = false;
      continue;
    }
    // (The search ends either on silence or on a flood of garbage.)
    if (type == kNoHeaderStart && job.garbage < kGarbageLimit) break;
    // A bad header was counted where it was read.
    if (type >= 0 && count_error(job)) return line_went();
  }
  write_char(job, 'O');
  write_char(job, 'O');
  if (job.status < 0) return line_went();
  job.cancel_done = cancel_done;
  return true;
}

}  // namespace

void run_send(TransferJob& base) {
  ZmodemJob& job = static_cast<ZmodemJob&>(base);
  job.name_text = "<none>";
  job.file_name = job.name_text.c_str();
  job.sending = 1;
  job.file_time = kNoFileTime;
  job.resume = job.options.resume;
  job.window = !job.options.no_window;
  job.management = job.options.management;
  if (!start_job(job)) return;

  bool closed = false;
  if (open_link(job)) {
    char info[kMaxSubpacket];
    // The next file is looked for before the last one's end is reported:
    // once the receiver has answered for the last file, a line that drops
    // at that report has lost nothing either.
    bool more = job.file_list != nullptr && job.file_list->next();
    while (job.status >= 0 && more) {
      if (!open_file(job)) break;
      job.file_time = job.file_list != nullptr ? job.file_list->time() : kNoFileTime;
      trace(job, "%s", kTraceSendingName);
      const std::string name = announced_name(job);
      if (job.strip_path) trace(job, kTraceStripped, name.c_str());
      const int32_t info_length = static_cast<int32_t>(build_file_info(
          info, sizeof info, name, job.file_size, utc_from_engine_time(job.file_time)));
      job.event = kEventFileStart;
      if (progress_check(job)) break;
      send_file(job, info, info_length);
      close_and_stamp(job);
      more = job.status >= 0 && job.file_list != nullptr && job.file_list->next();
      const bool all_answered = job.status >= 0 && !more;
      const bool cancel_done = job.cancel_done;
      if (all_answered) job.cancel_done = true;  // nothing is left to cancel
      job.event = kEventFileEnd;
      if (progress_check(job) || job.status < 0) {
        if (all_answered && line_gone(job.status)) {
          job.status = 0;
          closed = true;
        } else {
          job.cancel_done = cancel_done;
        }
        break;
      }
      job.cancel_done = cancel_done;
    }
    if (job.status >= 0 && !closed) closed = close_link(job);
  }

  report_run_end(job, closed);
  cleanup(job);
  if (job.status == 0 && job.files_opened == 0) job.status = kNoFileToSend;
}

}  // namespace corvane::linedrv::zmodem
