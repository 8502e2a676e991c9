// Zmodem frames on the port: header search and readers, ReadByte, data
// subpackets in and out, header writes.
#include "linedrv/zmodem/frames.h"

#include <cctype>
#include <cstring>

#include "linedrv/line/port_object.h"
#include "linedrv/engine/crc.h"
#include "linedrv/engine/job_control.h"
#include "linedrv/engine/line_io.h"
#include "platform/clock.h"

namespace corvane::linedrv::zmodem {
namespace {

constexpr char kTraceFrameType[] = "ReadFrameHeader: Frame type %d";
constexpr char kTraceHeaderTypeChar[] = "ReadFrameHeader: Header Type %c";
constexpr char kTraceHeaderTypeCode[] = "ReadFrameHeader: Header Type <%d>";
constexpr char kTraceGarbageExceeded[] = "GetPad: Exceeded garbage count";
constexpr char kTracePadTimeout[] = "GetPad: timeout on ZPAD";
constexpr char kTracePadCancel[] = "GetPad: Remote end sent 5-CAN";
constexpr char kTraceIncomingGarbage[] = "GetPad: incoming garbage";
constexpr char kTraceHeaderTypeError[] = "GetHeaderType: error char %d";
constexpr char kTraceHexBadCrc[] = "ReadHexFrameHeaderData: bad CRC-16";
constexpr char kTraceBinaryBadCrc16[] = "ReadBinaryHeaderData: bad CRC-16";
constexpr char kTraceBinaryBadCrc32[] = "ReadBinaryHeaderData: bad CRC-32";
constexpr char kTraceGoodCrc32[] = "ReadCrc32:  good CRC-32";
constexpr char kTraceBadCrc32[] = "ReadCrc32: bad CRC-32";
constexpr char kTraceByteCancel[] = "ReadByte: Remote end sent 5-CAN";
constexpr char kTraceSendEncoded[] = "Error sending encoded character";
constexpr char kTraceSendZdle[] = "Error sending ZDLE";
constexpr char kTraceSendTerminator[] = "Error sending terminator";
constexpr char kTraceSendCrc32[] = "Error sending CRC-32";
constexpr char kTraceSendCrc16[] = "Error sending CRC-16";

// Garbage bytes between two "incoming garbage" traces, and between two
// progress checks while garbage flows.
constexpr int32_t kGarbageTraceEvery = 512;
constexpr int32_t kGarbageCheckEvery = 256;

// A subpacket goes out in pieces of at most this many line bytes: a whole
// one of 1024 data bytes, escaped and checked, fits.
constexpr size_t kSubpacketPiece = 2 * kMaxSubpacket + 16;

bool nothing_waiting(PortObject* port) {
  return ring_input_waiting(port) == 0 && port_call(port, &PortOperations::rx_used) == 0;
}

// The XON that ends most ZHEX headers, behind their LF, is taken with the
// header when it has already arrived (no wait for it): left on the line it
// would be the first byte a sender's back channel finds after a ZRPOS, and
// the back channel then listens out its 70 ms of silence before streaming.
void take_waiting_xon(PortObject* port) {
  const int32_t saved = port->status;
  if (port_call(port, &PortOperations::rx_used) > 0 && (port_call(port, &PortOperations::peek_char) & 0x7F) == kXon)
    port_call(port, &PortOperations::read_char);
  port->status = saved;
}

// A stop asked for while waiting (the idle hook) ends the run.
int32_t stopped(ZmodemJob& job) {
  if (job.status == 0) job.status = kCharSendFailed;
  return job.status;
}

// One byte with a progress check first when none is waiting: the byte, -8,
// or the job's negative status.
int32_t next_char(ZmodemJob& job, int32_t ms) {
  if (nothing_waiting(job.port) && progress_check(job)) return job.status < 0 ? job.status : kAbortedByUser;
  const int32_t c = read_char_timed(job.port, ms);
  if (c < 0 && c != kReadTimeout) return stopped(job);
  return c;
}

// A 7-bit byte of a header's framing: XON and XOFF are passed over.
int32_t next_char7(ZmodemJob& job) {
  for (;;) {
    int32_t c = next_char(job, kByteTimeoutMs);
    if (c < 0) return c;
    c &= 0x7F;
    if (c != kXon && c != kXoff) return c;
  }
}

// GetPad: 0 once "*" arrives, else a negative answer (the job's status when
// it is negative).
int32_t get_pad(ZmodemJob& job) {
  int32_t timeouts = 0;
  job.cans = 0;
  for (;;) {
    int32_t c = next_char(job, kPadTimeoutMs);
    if (job.status < 0) return job.status;
    if (c == kReadTimeout) {
      if (++timeouts >= kPadTimeouts) {
        trace(job, "%s", kTracePadTimeout);
        return kNoHeaderStart;
      }
      if (progress_check(job)) return job.status < 0 ? job.status : kAbortedByUser;
      continue;
    }
    if (c == kCan) {
      bool another = true;
      while (another) {
        another = false;
        if (++job.cans >= kPadCans) {
          job.status = kCancelledByRemote;
          trace(job, "%s", kTracePadCancel);
          cleanup(job);
          return job.status;
        }
        if (progress_check(job)) return job.status < 0 ? job.status : kAbortedByUser;
        c = read_char_timed(job.port, kCanFollowMs);
        if (c == kCan) {
          another = true;
        } else if (c >= 0) {
          // A CAN followed by something else is garbage, not the start of
          // a cancel: data full of escaped CAN (ZDLE "X" pairs) passing by
          // while a header is awaited must not add up to five.
          job.cans = 0;
          timeouts = 0;
          ++job.garbage;
        } else if (c != kReadTimeout) {
          return stopped(job);
        }
      }
      continue;
    }
    if (c == kZpad) return 0;
    timeouts = 0;
    job.cans = 0;
    ++job.garbage;
    if (job.garbage % kGarbageTraceEvery == 0) trace(job, "%s", kTraceIncomingGarbage);
    if (job.garbage % kGarbageCheckEvery == 0 && progress_check(job))
      return job.status < 0 ? job.status : kAbortedByUser;
    if (job.garbage >= kGarbageLimit) {
      trace(job, "%s", kTraceGarbageExceeded);
      return kNoHeaderStart;
    }
  }
}

// GetHeaderType: the form character after "*" ZDLE, 0 when something other
// than ZDLE followed the pads, or a negative read failure.
int32_t get_header_type(ZmodemJob& job) {
  int32_t c;
  do {
    c = next_char7(job);
  } while (c == kZpad);
  if (c >= 0 && c != kZdle) {
    ++job.garbage;
    return 0;
  }
  if (c >= 0) c = next_char7(job);
  if (c < 0) trace(job, kTraceHeaderTypeError, c);
  return c;
}

// ReadHexFrameHeaderData: the frame type, or kBadHeader.
int32_t read_hex_header(ZmodemJob& job) {
  uint8_t digits[14];
  for (uint8_t& d : digits) {
    const int32_t c = next_char7(job);
    if (c < 0 || hex_digit(static_cast<uint8_t>(c)) < 0) return c < 0 && job.status < 0 ? job.status : kBadHeader;
    d = static_cast<uint8_t>(c);
  }
  uint8_t type = 0;
  HeaderData data{};
  bool bad_crc = false;
  if (!decode_hex_header(digits, &type, &data, &bad_crc)) {
    if (bad_crc) trace(job, "%s", kTraceHexBadCrc);
    return kBadHeader;
  }
  // The line ends with CR LF (and XON): a LF arriving within 55 ms ends the
  // header well, silence too; CR and XON are passed over; any other byte
  // means this was no header.
  const uint32_t start = platform::clock().tick_ms();
  for (int32_t look = 0; look < kHexTrailerLooks; ++look) {
    const int32_t left = kHexTrailerMs - static_cast<int32_t>(platform::clock().tick_ms() - start);
    const int32_t c = read_char_timed(job.port, left > 0 ? left : 0);
    if (c == kReadTimeout) break;
    if (c < 0) return stopped(job);
    const int32_t c7 = c & 0x7F;
    if (c7 == kLf) {
      take_waiting_xon(job.port);
      break;
    }
    if (c7 == kCr || c7 == kXon) continue;
    return kBadHeader;
  }
  job.header = data;
  return type;
}

// ReadBinaryHeaderData: the frame type, or kBadHeader (or the job's status).
int32_t read_binary_header(ZmodemJob& job, bool crc32) {
  uint8_t bytes[9];
  const int count = crc32 ? 9 : 7;
  for (int i = 0; i < count; ++i) {
    const int32_t v = read_byte(job);
    if (job.status < 0) return job.status;
    if (v < 0 || v >= kFrameEndMarker) return kBadHeader;
    bytes[i] = static_cast<uint8_t>(v);
  }
  const bool good = crc32 ? crc32_good(bytes, 5, bytes + 5) : crc16_good(bytes, 5, bytes + 5);
  if (!good) {
    trace(job, "%s", crc32 ? kTraceBinaryBadCrc32 : kTraceBinaryBadCrc16);
    return kBadHeader;
  }
  for (int i = 0; i < 4; ++i) job.header[i] = bytes[1 + i];
  return bytes[0];
}

}  // namespace

bool count_error(ZmodemJob& job) {
  ++job.errors;
  if (++job.consecutive_errors >= kErrorsInARow) {
    job.status = kErrorLimit;
    return true;
  }
  return false;
}

int32_t read_frame_header(ZmodemJob& job, bool return_on_error) {
  job.garbage = 0;
  for (;;) {
    if (job.status < 0) return job.status;
    const int32_t pad = get_pad(job);
    const int32_t form = pad == 0 ? get_header_type(job) : kNoHeaderStart;
    if (job.status < 0) return job.status;
    job.header_form = form;
    int32_t type = kBadHeader;
    switch (form) {
      case 0:
        if (job.garbage < kHeaderGarbageLimit) continue;  // a stray "*": search on
        trace(job, "%s", kTraceGarbageExceeded);
        break;
      case kFormBin: type = read_binary_header(job, false); break;
      case kFormHex: type = read_hex_header(job); break;
      case kFormBin32: type = read_binary_header(job, true); break;
      default:
        if (form >= 0) {
          if (std::isprint(form)) trace(job, kTraceHeaderTypeChar, form);
          else trace(job, kTraceHeaderTypeCode, form);
        }
        break;
    }
    if (type >= 0) return type;
    trace(job, kTraceFrameType, form < 0 ? form : type);
    if (job.status < 0) return job.status;
    if (count_error(job)) return job.status;
    if (return_on_error) return pad != 0 ? kNoHeaderStart : kBadHeader;
  }
}

int32_t read_byte(ZmodemJob& job) {
  ZdleDecoder decoder;
  for (;;) {
    const int32_t c = next_char(job, kByteTimeoutMs);
    if (c < 0) return c;
    const int32_t v = decoder.feed(static_cast<uint8_t>(c));
    if (v == ZdleDecoder::kMore) continue;
    if (v == ZdleDecoder::kCancelled) {
      job.status = kCancelledByRemote;
      trace(job, "%s", kTraceByteCancel);
      return job.status;
    }
    return v;
  }
}

int32_t read_subpacket(ZmodemJob& job) {
  if (job.block == nullptr || job.block.capacity() < kMaxSubpacket) return job.status < 0 ? job.status : kBadHeader;
  int32_t count = 0;
  int32_t end;
  for (;;) {
    // Plain bytes already in the kind's receive ring are taken as they
    // stand, up to the next ZDLE: what read_byte would give for each.
    const uint8_t* run = nullptr;
    if (const uint32_t waiting = ring_input_run(job.port, &run); waiting > 0) {
      const auto* zdle = static_cast<const uint8_t*>(std::memchr(run, kZdle, waiting));
      const uint32_t plain = zdle != nullptr ? static_cast<uint32_t>(zdle - run) : waiting;
      const uint32_t room = static_cast<uint32_t>(kMaxSubpacket - count);
      if (plain > room) {
        take_ring_run(job.port, room + 1);  // the byte that does not fit was read
        return kZmodemSubpacketTooLong;
      }
      std::memcpy(job.block.get() + count, run, plain);
      take_ring_run(job.port, plain);
      count += static_cast<int32_t>(plain);
      if (plain > 0) continue;
    }
    const int32_t v = read_byte(job);
    if (v < 0) return v;
    if (v >= kFrameEndMarker) {
      end = v - kFrameEndMarker;
      break;
    }
    if (count >= kMaxSubpacket) return kZmodemSubpacketTooLong;
    job.block[count++] = static_cast<uint8_t>(v);
  }
  const bool crc32 = job.header_form == kFormBin32;
  uint8_t check[4];
  for (int i = 0; i < (crc32 ? 4 : 2); ++i) {
    const int32_t v = read_byte(job);
    if (v < 0) return v;
    if (v >= kFrameEndMarker) return kBadHeader;
    check[i] = static_cast<uint8_t>(v);
  }
  bool good;
  if (crc32) {
    const uint32_t crc = crc32_byte(crc32_update(kCrc32Start, job.block, count), static_cast<uint8_t>(end));
    good = crc32_update(crc, check, 4) == kCrc32Residue;
    trace(job, "%s", good ? kTraceGoodCrc32 : kTraceBadCrc32);
  } else {
    const uint16_t crc = crc16_byte(crc16_update(0, job.block, count), static_cast<uint8_t>(end));
    good = crc16_update(crc, check, 2) == 0;
  }
  if (!good) return kBadHeader;
  job.block_length = count;
  return end;
}

int32_t send_header(ZmodemJob& job, HeaderForm form, uint8_t type, const HeaderData& data) {
  uint8_t bytes[kMaxHeaderBytes];
  const size_t n = encode_header(form, type, data, bytes);
  return write_buffer(job, bytes, static_cast<int32_t>(n));
}

int32_t send_binary_header(ZmodemJob& job, uint8_t type, const HeaderData& data) {
  return send_header(job, job.receiver_crc32() ? kFormBin32 : kFormBin, type, data);
}

int32_t send_subpacket(ZmodemJob& job, const uint8_t* data, int32_t count, uint8_t end) {
  // The subpacket is laid out in a buffer and goes out in blocks with
  // WriteChar's rules for every byte: the same bytes and waits as byte by
  // byte, in a few calls instead of one per byte.
  const size_t length = static_cast<size_t>(count > 0 ? count : 0);
  const bool crc32 = job.receiver_crc32();
  uint8_t line[kSubpacketPiece];
  size_t used = 0;
  int32_t offered = 0;  // bytes handed on before the piece in `line`
  int32_t failed_at = -1;
  // Line bytes of the escaped data: where the subpacket's end begins.
  int32_t data_line = 0;
  for (size_t i = 0; i < length; ++i) data_line += needs_escape(data[i]) ? 2 : 1;
  int32_t r = write_subpacket(
      [&](uint8_t b) -> int32_t {
        if (used == sizeof line) {
          int32_t sent = 0;
          if (const int32_t w = write_chars(job, line, static_cast<int32_t>(used), &sent); w < 0) {
            failed_at = offered + sent;
            return w;
          }
          offered += static_cast<int32_t>(used);
          used = 0;
        }
        line[used++] = b;
        return 0;
      },
      data, length, end, crc32, nullptr);
  const bool laid_out = r >= 0;
  if (laid_out) {
    int32_t sent = 0;
    r = write_chars(job, line, static_cast<int32_t>(used), &sent);
    if (r >= 0) return 0;
    failed_at = offered + sent;
  }
  // The trace names the part the byte that could not go belongs to, found
  // from the layout alone: a stop during the wait may have freed the data.
  const int32_t total = laid_out ? offered + static_cast<int32_t>(used) : -1;
  SubpacketStep step = crc32 ? SubpacketStep::Crc32 : SubpacketStep::Crc16;
  if (failed_at < data_line) step = SubpacketStep::Data;
  else if (failed_at == data_line) step = SubpacketStep::Zdle;
  else if (failed_at == data_line + 1 || (end == kZcrcw && failed_at == total - 1)) step = SubpacketStep::Terminator;
  switch (step) {
    case SubpacketStep::Data: trace(job, "%s", kTraceSendEncoded); break;
    case SubpacketStep::Zdle: trace(job, "%s", kTraceSendZdle); break;
    case SubpacketStep::Terminator: trace(job, "%s", kTraceSendTerminator); break;
    case SubpacketStep::Crc32: trace(job, "%s", kTraceSendCrc32); break;
    case SubpacketStep::Crc16: trace(job, "%s", kTraceSendCrc16); break;
  }
  return r;
}

}  // namespace corvane::linedrv::zmodem
