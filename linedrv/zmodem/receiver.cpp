// The Zmodem receiver: GetFileName invites and takes each offered file,
// ReadFileData stores it, with ZRPOS recovery and the hold-input wrap.
#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "linedrv/line/port_object.h"
#include "linedrv/engine/engine_clock.h"
#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/file_layer.h"
#include "linedrv/engine/job_control.h"
#include "linedrv/engine/line_io.h"
#include "linedrv/engine/file_info.h"
#include "linedrv/zmodem/frames.h"
#include "linedrv/zmodem/zmodem.h"
#include "platform/clock.h"

namespace corvane::linedrv::zmodem {
namespace {

// Whether the next byte waiting starts a frame (ZPAD).
bool next_frame_waits(PortObject* port) {
  const int32_t saved = port->status;
  const bool waits = port_call(port, &PortOperations::rx_used) > 0 &&
                     port_call(port, &PortOperations::peek_char) == kZpad;
  port->status = saved;
  return waits;
}

constexpr char kTraceSendingRinit[] = "GetFileName: sending RINIT";
constexpr char kTraceNoRinit[] = "GetFileName: Error sending RINIT";
constexpr char kTraceGoodSinit[] = "GetFileName: good ZSINIT";
constexpr char kTraceBadSinit[] = "GetFileName: ZSINIT + bad packet";
constexpr char kTraceNameFrame[] = "GetFileName: frame_type=%d";
constexpr char kTraceStripped[] = "Stripped filename %s";
constexpr char kTraceTooLarge[] = "File of 2 GiB or more skipped: %s";
constexpr char kTraceReadingName[] = "ReadFileData: reading name";
constexpr char kTraceNoRpos[] = "ReadFileData: Error sending ZRPOS";
constexpr char kTraceFatalHeader[] = "ReadFileData: Fatal error on header";
constexpr char kTraceNewByteCount[] = "NEW BYTE COUNT: %lx";
constexpr char kTraceReadAt[] = "ReadFileData: read @%ld";
constexpr char kTraceSendingAck[] = "Sending a ZACK";
constexpr char kTraceMismatch[] = "ReadFileData: Mismatch in rx_pos";
constexpr char kTraceDataFrame[] = "ReadFileData: frame_type=%d";
constexpr char kTraceEofElsewhere[] = "ZEOF at wrong position";
constexpr char kTraceNewOffset[] = "Sending a new file offset!!!";
constexpr char kTraceAskCrc[] = "Asking the sender for the CRC of %ld bytes";
constexpr char kTraceNoCrc[] = "The sender gave no CRC";

// F0 of the receiver's ZRINIT: full duplex, break and CRC-32; with
// overlapped I/O unless the receive buffer setting is on.
constexpr uint8_t kFlagsBuffered = kCanCrc32 | kCanBreak | kCanFullDuplex;      // 37
constexpr uint8_t kFlagsOverlapped = kFlagsBuffered | kCanOverlapIo;             // 39

// The sender's "OO" after ZFIN arrives one round trip after our answer
// (the time from our last ZRINIT to its ZFIN): it is looked for that long
// and this much more, at most kOverMostMs; the second "O" follows the first.
// lrzsz's sz flushes its output as it exits, which often throws the "OO"
// away before it leaves: the session is over with our answer, and a longer
// wait would only hold up the end of every receive.
constexpr int32_t kOverMarginMs = 100;
constexpr int32_t kOverMostMs = 2000;
constexpr int32_t kOverSecondMs = 100;
// The sender's CRC of the start of its file is asked again when the answer
// came garbled, this many times in all.
constexpr int32_t kCrcAsks = 3;
// After a ZRQINIT: the rest of its line.
constexpr int32_t kRqinitSettleMs = 200;
constexpr int32_t kRqinitTailBytes = 20;
// Subpackets that arrive without a wait between two progress checks (16 kB).
constexpr int32_t kSubpacketsPerCheck = 16;
// The hold-input wrap lets the line settle this long before the disk.
constexpr int32_t kHoldSettleMs = 70;

const HeaderData kZeroData{0, 0, 0, 0};

// What GetFileName ends with: a file offered, the session closed by the
// sender's ZFIN, or the run ended otherwise.
enum class Offer { File, Closed, End };

// Option 1015: the remote's input held around a file move or write.
template <typename Op>
auto held(ZmodemJob& job, Op&& op) {
  if (!job.hold_input) return op();
  PortObject* port = job.port;
  const int32_t remembered = port->status;
  port_call(port, &PortOperations::hold_input, 1);
  wait_line(port, kHoldSettleMs);
  auto result = op();
  port_call(port, &PortOperations::hold_input, 0);
  if (port->status == kOperationNotSupported || port->status == 0) port->status = remembered;
  return result;
}

int32_t send_position(ZmodemJob& job, uint8_t type) {
  return send_header(job, kFormHex, type, position_data(job.position));
}

// After our answer to ZFIN: takes the sender's "OO" when it comes within a
// round trip (`round_trip_ms`, what the ZFIN took to answer our ZRINIT), so
// that it is not left on the line; a line that has dropped is not waited on.
void take_over_and_out(ZmodemJob& job, int32_t round_trip_ms) {
  if (carrier_lost(job.port)) return;
  const int32_t look = std::min(kOverMostMs, std::max(0, round_trip_ms) + kOverMarginMs);
  if (read_char_timed(job.port, look) >= 0) read_char_timed(job.port, kOverSecondMs);
}

// GetFileName: invites the sender until it offers a file (its information
// in the block buffer) or ends the session.
Offer get_file_name(ZmodemJob& job) {
  bool answered = false;  // the sender has already answered our last ZRINIT
  uint32_t invited_at = platform::clock().tick_ms();
  for (;;) {
    if (!answered) {
      invited_at = platform::clock().tick_ms();
      trace(job, "%s", kTraceSendingRinit);
      // The process-wide receive buffer setting: a length announces it.
      const int32_t buffer = zmodem_receive_buffer_length();
      HeaderData rinit{0, 0, 0, kFlagsOverlapped};
      if (buffer > 0) rinit = {static_cast<uint8_t>(buffer), static_cast<uint8_t>(buffer >> 8), 0, kFlagsBuffered};
      if (send_header(job, kFormHex, kZrinit, rinit) < 0) {
        trace(job, "%s", kTraceNoRinit);
        return Offer::End;
      }
    }
    answered = false;
    const int32_t type = read_frame_header(job, true);
    if (job.status < 0) return Offer::End;
    switch (type) {
      case kZsinit:
        // The attention string is read and acknowledged, not used.
        if (read_subpacket(job) >= 0) {
          trace(job, "%s", kTraceGoodSinit);
          send_header(job, kFormHex, kZack, kZeroData);
        } else {
          if (job.status < 0) return Offer::End;
          trace(job, "%s", kTraceBadSinit);
          if (count_error(job)) return Offer::End;
        }
        break;
      case kZfile:
        if (read_subpacket(job) >= 0) {
          job.conversion = job.header[kF0];
          job.management = job.header[kF1];
          return Offer::File;
        }
        if (job.status < 0) return Offer::End;
        break;  // a bad ZFILE subpacket: invite again
      case kZfin: {
        const int32_t round_trip = static_cast<int32_t>(platform::clock().tick_ms() - invited_at);
        send_header(job, kFormHex, kZfin, kZeroData);
        take_over_and_out(job, round_trip);
        return Offer::Closed;
      }
      default:
        trace(job, kTraceNameFrame, type);
        if (type == kZrqinit) {
          // What is left of the ZRQINIT's line goes. A frame already
          // waiting behind it means the sender answered our ZRINIT at once
          // (both ends speak first): it stays, and the ZRQINIT gets no
          // second ZRINIT, which would only make the sender offer its file
          // again (and with a slow line, eaten, wait out its timeout).
          // A line already read to its LF has nothing left to wait for: the
          // ZRINIT goes at once, as the sender waits for it (lrzsz's sz
          // discards what came before its ZRQINIT, our first ZRINIT with it).
          if (job.hex_line_ended) {
            answered = next_frame_waits(job.port);
            break;
          }
          wait_line(job.port, kRqinitSettleMs);
          for (int32_t i = 0; i < kRqinitTailBytes; ++i) {
            if (next_frame_waits(job.port)) {
              answered = true;
              break;
            }
            const int32_t c = read_char_timed(job.port, 1);
            if (c < 0 || (c & 0x7F) == kLf) break;
          }
        } else if (type >= 0 && count_error(job)) {
          return Offer::End;  // a bad header was counted where it was read
        }
        break;
    }
    if (job.status < 0) return Offer::End;
  }
}

// Asks the sender for the CRC-32 of the first `length` bytes of the file
// it offers (ZCRC, answered with ZCRC). A sender that does not know ZCRC
// offers the file again or answers otherwise: no CRC then, and the offer
// stands as it was taken.
bool ask_sender_crc(ZmodemJob& job, int32_t length, uint32_t* crc) {
  trace(job, kTraceAskCrc, static_cast<long>(length));
  for (int32_t ask = 0; ask < kCrcAsks && job.status >= 0; ++ask) {
    if (send_header(job, kFormHex, kZcrc, position_data(length)) < 0) break;
    const int32_t type = read_frame_header(job, true);
    if (job.status < 0) break;
    if (type == kZcrc) {
      *crc = static_cast<uint32_t>(data_position(job.header));
      return true;
    }
    if (type == kZfile) {
      // The offer again: its subpacket is the same file's information.
      read_subpacket(job);
      break;
    }
    if (type != kBadHeader) break;  // another answer, or silence: asked once is enough
  }
  trace(job, "%s", kTraceNoCrc);
  return false;
}

// The error step of ReadFileData: drop what is in flight and ask for the
// data again from the job's position.
void ask_again(ZmodemJob& job, bool count) {
  if (count && count_error(job)) return;
  drain_input(job.port);
  send_position(job, kZrpos);
  trace(job, "%s", kTraceNewOffset);
}

// Stores the data subpackets of one ZDATA frame that starts at the job's
// position. False when the frame broke off (a bad subpacket: ask again) or
// the run must end (status).
bool store_frame(ZmodemJob& job) {
  trace(job, kTraceNewByteCount, static_cast<unsigned long>(job.position));
  held(job, [&job] { return seek_file(job, job.position); });
  int32_t unchecked = 0;  // subpackets stored since the last progress check
  for (;;) {
    const uint32_t checks = job.progress_checks;
    const int32_t end = read_subpacket(job);
    if (end < 0) return false;
    ++job.block_number;
    job.consecutive_errors = 0;
    const int32_t length = job.block_length;
    const int32_t written = held(job, [&job, length] { return write_file_data(job, job.block, length); });
    if (written != length) {
      job.status = kFileWriteFailed;
      cleanup(job);
      return false;
    }
    trace(job, kTraceReadAt, static_cast<long>(job.position));
    job.position += length;
    if (end == kZcrcq || end == kZcrcw) {
      trace(job, "%s", kTraceSendingAck);
      send_position(job, kZack);
    }
    if (end != kZcrcg && end != kZcrcq) return true;
    // Long frames still report progress and notice a stop. A subpacket that
    // waited for the line had its check while it waited; subpackets that
    // came without waiting (the line is faster than the disk and us) get
    // one every kSubpacketsPerCheck: each costs a look at the carrier.
    if (job.progress_checks != checks) {
      unchecked = 0;
    } else if (++unchecked >= kSubpacketsPerCheck) {
      unchecked = 0;
      if (progress_check(job)) return false;
    }
  }
}

// ReadFileData: asks for the file from the job's position and stores what
// comes until ZEOF at that position.
void read_file_data(ZmodemJob& job) {
  trace(job, "%s", kTraceReadingName);
  if (send_position(job, kZrpos) < 0) {
    trace(job, "%s", kTraceNoRpos);
    return;
  }
  for (;;) {
    if (progress_check(job)) return;
    const int32_t type = read_frame_header(job, true);
    if (job.status < 0) {
      trace(job, "%s", kTraceFatalHeader);
      return;
    }
    const int32_t at = data_position(job.header);
    if (type == kZdata) {
      if (at != job.position) {
        trace(job, "%s", kTraceMismatch);
        send_position(job, kZrpos);
        continue;
      }
      if (store_frame(job)) continue;
      if (job.status < 0) return;
      ask_again(job, true);
    } else if (type == kZeof) {
      if (at == job.position) {
        trace(job, kTraceDataFrame, type);
        return;
      }
      trace(job, "%s", kTraceEofElsewhere);
    } else if (type >= 0) {
      trace(job, kTraceDataFrame, type);
    } else {
      // A bad header was counted where it was read; silence is not counted.
      ask_again(job, false);
    }
    if (job.status < 0) return;
  }
}

// Takes the offered file's name, size and time into the job. False when the
// file must be skipped: a name that is refused, or a size beyond 2 GiB.
bool take_offer(ZmodemJob& job, char* name_buffer) {
  const ReceivedFileInfo info = parse_file_info(job.block.get(), static_cast<size_t>(std::max(job.block_length, 0)));
  std::string name = info.name;
  if (job.strip_path) {
    name = std::string(strip_path(name));
  }
  // The name buffer holds 143 characters: longer names are cut safely.
  const std::string cut = cut_received_name(name);
  std::copy(cut.begin(), cut.end(), name_buffer);
  name_buffer[cut.size()] = '\0';
  if (job.strip_path) trace(job, kTraceStripped, name_buffer);
  if (cut.empty() && !name.empty()) {
    // Nothing of the last component would remain within the buffer.
    std::string shown = name.substr(0, kNameBufferSize - 1);
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    trace(job, kTraceRefusedName, shown.c_str());
    ++job.offers_refused;
    return false;
  }
  if (!take_received_name(job, name_buffer)) return false;  // refused, traced, counted
  if (info.size < 0 || info.size > kLargestFileSize) {
    trace(job, kTraceTooLarge, job.file_name);
    ++job.offers_refused;
    return false;
  }
  job.file_size = static_cast<int32_t>(info.size);
  job.file_time = info.utc_seconds > 0 ? engine_time_from_utc(info.utc_seconds) : kNoFileTime;
  return true;
}

}  // namespace

void run_receive(TransferJob& base) {
  ZmodemJob& job = static_cast<ZmodemJob&>(base);
  job.sending = 0;
  job.resume = job.options.resume;
  job.hold_input = job.options.hold_input;
  if (!start_job(job)) return;
  std::unique_ptr<char[]> name_buffer(allocation_allowed() ? new (std::nothrow) char[kNameBufferSize]() : nullptr);
  if (name_buffer == nullptr) {
    job.status = kNoTransferMemory;
    cleanup(job);
    return;
  }

  Offer offer;
  while ((offer = get_file_name(job)) == Offer::File) {
    if (!take_offer(job, name_buffer.get())) {
      if (send_header(job, kFormHex, kZskip, kZeroData) < 0) break;
      continue;
    }
    bool whole = false;
    ZmodemOffer rules;
    rules.resume = job.conversion == kConvResume;
    rules.recovery = job.resume;
    rules.management = job.management;
    rules.sender_crc = [&job](int32_t length, uint32_t* crc) { return ask_sender_crc(job, length, crc); };
    rules.here_whole = &whole;
    const int32_t opened = open_file(job, rules);
    job.event = kEventFileStart;
    progress_check(job);
    if (!opened) break;
    if (job.status == kFileSkipped) {
      job.status = 0;
      if (send_header(job, kFormHex, kZskip, kZeroData) < 0) break;
      if (whole) {
        // The file is here whole: it counts as received, with nothing moved.
        ++job.files_opened;
        job.event = kEventFileEnd;
        progress_check(job);
        if (job.status < 0) break;
      }
      name_buffer[0] = '\0';
      continue;
    }
    read_file_data(job);
    job.event = kEventFileEnd;
    progress_check(job);
    if (job.status < 0) break;
    close_and_stamp(job);
    name_buffer[0] = '\0';
  }

  report_run_end(job, offer == Offer::Closed);
  cleanup(job);
}

}  // namespace corvane::linedrv::zmodem
