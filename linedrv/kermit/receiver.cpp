// The Kermit receiver: waits for S, then per file F (A) D... Z, until B;
// duplicates are acknowledged again, damaged packets and silence NAKed.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "linedrv/engine/file_layer.h"
#include "linedrv/engine/job_control.h"
#include "linedrv/engine/line_io.h"
#include "linedrv/kermit/kermit.h"
#include "linedrv/kermit/link.h"

namespace corvane::linedrv::kermit {
namespace {

constexpr char kTraceInitialS[] = "Received initial S packet";
constexpr char kTraceInitTimeout[] = "Timeout waiting for init packet";
constexpr char kTraceProtocolError[] = "Protocol error";
constexpr char kTraceStripped[] = "Stripped name: %s";
constexpr char kTraceBreak[] = "Received break command";
constexpr char kTraceDuplicateInit[] = "Received duplicate S-Init packet";
constexpr char kTraceDuplicateEnd[] = "Received duplicate Z-End-of-file packet";
constexpr char kTraceHeaderTimeout[] = "Timeout waiting for B or F packet";
constexpr char kTraceAttributes[] = "Received an 'A' packet";
constexpr char kTraceBlock[] = "Received block %ld";
constexpr char kTraceDuplicateData[] = "Received duplicate data block";
constexpr char kTraceDuplicateAttributes[] = "Received duplicate 'A' packet";
constexpr char kTraceClosing[] = "Closing file";
constexpr char kTraceDuplicateHeader[] = "Received duplicate File Header packet";
constexpr char kTraceDataTimeout[] = "Timeout waiting for Data packet";
constexpr char kTraceDiscarded[] = "File discarded by the sender: %s";

// A received name is decoded up to this many bytes; take_received_name
// then cuts each folder and the file's own name to what the file system takes.
constexpr size_t kNameLimit = 1024;

// Acknowledgement data: a refused file ("N" to its attributes, "X" to its
// data, so that the sender may stop sending it).
constexpr uint8_t kRefuse[] = {'N'};
constexpr uint8_t kStopFile[] = {'X'};

enum class Step { Next, Done, End };

// Answers Y with the packet number and moves it on.
bool ack(KermitJob& job, const uint8_t* data = nullptr, int32_t count = 0, int check_type = 0) {
  if (!send_packet(job, kAck, data, count, check_type)) return false;
  ++job.block_number;
  return true;
}

bool nak(KermitJob& job) { return send_packet(job, kNak); }

// The protocol error: -614 and the error packet.
Step protocol_error(KermitJob& job) {
  trace(job, "%s", kTraceProtocolError);
  job.status = kKermitError;
  error_packet(job);
  return Step::End;
}

Step remote_abort(KermitJob& job) {
  trace(job, "%s", kTraceRemoteAbort);
  job.status = kCancelledByRemote;
  error_packet(job);
  return Step::End;
}

// A packet the other side sent again because our answer went astray: what
// is still under way is let go by, and the answer to the packet before goes
// out again. False when the run ends (a stop while waiting; a packet that is
// not the one before: -614).
bool answer_again(KermitJob& job, const uint8_t* data = nullptr, int32_t count = 0, int check_type = 0,
                  bool check_number = true) {
  const int32_t seq = job.last_seq;
  if (purge_until_quiet(job) == 0) {
    error_packet(job);
    return false;
  }
  --job.block_number;
  if (check_number && sequence_of(job.block_number) != seq) {
    ++job.block_number;
    protocol_error(job);
    return false;
  }
  return ack(job, data, count, check_type);
}

// A damaged packet or silence: counted, and a NAK asks for it again.
Step ask_again(KermitJob& job, const char* text) {
  trace(job, "%s", text);
  if (count_error(job)) return Step::End;
  return nak(job) ? Step::Next : Step::End;
}

bool expected(const KermitJob& job) { return job.last_seq == sequence_of(job.block_number); }
bool previous(const KermitJob& job) { return job.last_seq == sequence_of(job.block_number - 1); }

// Waiting for S: false when the run ends.
bool receive_init(KermitJob& job) {
  for (;;) {
    const int32_t r = read_packet(job);
    if (r == kSendInit) {
      trace(job, "%s", kTraceInitialS);
      apply_remote(job.link, job.last.data, job.last.length);
      job.block_number = job.last_seq;  // the sender's count is the one both keep
      job.consecutive_errors = 0;  // the timeouts before a late sender are over
      const std::string init = own_sinit(job.link);
      if (!ack(job, reinterpret_cast<const uint8_t*>(init.data()), static_cast<int32_t>(init.size()), kCheckSum6))
        return false;
      job.link.check_type = agreed_check_type(job.link);
      job.mark_watch = true;
      return true;
    }
    Step step;
    if (r == kReadBad) {
      step = ask_again(job, kTraceFunny);
    } else if (r == kReadTimedOut) {
      step = ask_again(job, kTraceInitTimeout);
    } else if (r == kReadStopped) {
      return false;
    } else {
      step = protocol_error(job);
    }
    if (step == Step::End) return false;
  }
}

// A file header: the name decoded, made safe and opened. A name that is
// refused leaves no file open and the file is skipped. False when the run
// ends.
bool take_file(KermitJob& job, bool* refused) {
  std::vector<uint8_t> name(kLongestDecoded);
  const int32_t n = decode_data(receiving_coding(job.link, false), job.last.data,
                                static_cast<size_t>(job.last.length), name.data(), name.size());
  const std::string announced(reinterpret_cast<const char*>(name.data()),
                              static_cast<size_t>(std::clamp<int32_t>(n, 0, static_cast<int32_t>(kNameLimit))));
  job.file_time = kNoFileTime;
  job.file_size = 0;
  job.position = 0;  // nothing of this file has arrived, whatever becomes of it
  // An empty name is refused too.
  *refused = !take_received_name(job, local_name_form(announced, job.strip_path == 0));
  if (*refused) return true;
  if (job.strip_path) trace(job, kTraceStripped, job.file_name);
  return open_file(job) != 0;
}

// The data phase of one file, until its Z.
Step receive_data(KermitJob& job, bool refused) {
  const Coding coding = receiving_coding(job.link, job.seven_bit != 0);
  std::vector<uint8_t> bytes(kLongestDecoded);
  for (;;) {
    const int32_t r = read_packet(job);
    switch (r) {
      case kAttributes:
        if (previous(job)) {
          trace(job, "%s", kTraceDuplicateAttributes);
          if (!answer_again(job, refused ? kRefuse : nullptr, refused ? 1 : 0)) return Step::End;
          break;
        }
        if (!expected(job)) return protocol_error(job);
        trace(job, "%s", kTraceAttributes);
        if (!refused) {
          const FileAttributes a = read_attributes(job.last.data, static_cast<size_t>(job.last.length));
          if (a.time != kNoFileTime) job.file_time = a.time;
          if (a.size >= 0) job.file_size = static_cast<int32_t>(std::min<int64_t>(a.size, kLargestFileSize));
        }
        job.consecutive_errors = 0;
        if (!ack(job, refused ? kRefuse : nullptr, refused ? 1 : 0)) return Step::End;
        break;
      case kData: {
        if (!expected(job)) {
          trace(job, "%s", kTraceDuplicateData);
          if (!answer_again(job, refused ? kStopFile : nullptr, refused ? 1 : 0)) return Step::End;
          break;
        }
        const int32_t n = decode_data(coding, job.last.data, static_cast<size_t>(job.last.length), bytes.data(),
                                      bytes.size());
        if (n < 0) {  // a packet that passed its check but does not decode
          if (ask_again(job, kTraceFunny) == Step::End) return Step::End;
          break;
        }
        trace(job, kTraceBlock, static_cast<long>(job.block_number));
        if (!refused && n > 0) {
          if (write_file_data(job, bytes.data(), n) != n) {
            job.status = kFileWriteFailed;
            error_packet(job);
            return Step::End;
          }
          job.position += n;
        }
        if (!ack(job, refused ? kStopFile : nullptr, refused ? 1 : 0)) return Step::End;
        job.consecutive_errors = 0;
        break;
      }
      case kEndOfFile:
        if (!expected(job)) return protocol_error(job);
        if (!refused) {
          trace(job, "%s", kTraceClosing);
          if (close_and_stamp(job) < 0) {  // not stored whole: the sender hears of it, not a Y
            error_packet(job);
            return Step::End;
          }
          // "D": the sender gave the file up; what came of it is not kept
          // as if it were the file.
          if (job.last.length > 0 && job.last.data[0] == 'D') {
            trace(job, kTraceDiscarded, job.file_name);
            std::error_code ignored;
            std::filesystem::remove(job.local_path, ignored);
          }
        }
        job.consecutive_errors = 0;
        return ack(job) ? Step::Done : Step::End;
      case kError:
        return remote_abort(job);
      case kFileHeader:
        trace(job, "%s", kTraceDuplicateHeader);
        if (count_error(job)) return Step::End;
        if (!answer_again(job, nullptr, 0, 0, false)) return Step::End;
        break;
      case kReadBad:
        if (ask_again(job, kTraceFunny) == Step::End) return Step::End;
        break;
      case kReadTimedOut:
        if (ask_again(job, kTraceDataTimeout) == Step::End) return Step::End;
        break;
      case kReadStopped:
        return Step::End;
      default:
        return protocol_error(job);
    }
  }
}

// Waiting for F or B, then the file: Next after a file, Done after B.
Step receive_file(KermitJob& job) {
  for (;;) {
    const int32_t r = read_packet(job);
    switch (r) {
      case kFileHeader: {
        if (!expected(job)) {
          if (ask_again(job, kTraceFunny) == Step::End) return Step::End;
          break;
        }
        bool refused = false;
        if (!take_file(job, &refused)) {
          error_packet(job);
          return Step::End;
        }
        job.consecutive_errors = 0;
        if (!ack(job)) return Step::End;
        if (!refused) {
          job.event = kEventFileStart;
          if (progress_check(job)) {
            error_packet(job);
            return Step::End;
          }
        }
        const Step step = receive_data(job, refused);
        if (step != Step::Done) return Step::End;
        if (!refused) {
          job.event = kEventFileEnd;
          if (progress_check(job)) {
            error_packet(job);
            return Step::End;
          }
        }
        return Step::Next;
      }
      case kBreak:
        if (!expected(job)) return protocol_error(job);
        trace(job, "%s", kTraceBreak);
        // Every file is stored. A sender that hangs up once its B has come,
        // while the answer still waits to go out, leaves the batch
        // delivered, with nothing to listen for.
        job.cancel_done = true;
        if (!ack(job) && !gone_at_close(job.status)) {
          job.cancel_done = false;
          cleanup(job);
          return Step::End;
        }
        job.status = 0;
        cleanup(job);
        return Step::Done;
      case kError:
        return remote_abort(job);
      case kSendInit: {
        trace(job, "%s", kTraceDuplicateInit);
        if (count_error(job)) return Step::End;
        const std::string init = own_sinit(job.link);
        if (!answer_again(job, reinterpret_cast<const uint8_t*>(init.data()), static_cast<int32_t>(init.size()),
                          kCheckSum6))
          return Step::End;
        break;
      }
      case kEndOfFile:
        trace(job, "%s", kTraceDuplicateEnd);
        if (count_error(job)) return Step::End;
        if (!answer_again(job)) return Step::End;
        break;
      case kReadBad:
        if (ask_again(job, kTraceFunny) == Step::End) return Step::End;
        break;
      case kReadTimedOut:
        if (ask_again(job, kTraceHeaderTimeout) == Step::End) return Step::End;
        break;
      case kReadStopped:
        return Step::End;
      default:
        return protocol_error(job);
    }
  }
}

}  // namespace

void run_receive(TransferJob& base) {
  KermitJob& job = static_cast<KermitJob&>(base);
  job.sending = 0;
  job.link = receiver_parameters(job.options.no_repeat);
  job.seven_bit = job.options.seven_bit ? 1 : 0;
  if (!start_job(job)) return;
  if (!receive_init(job)) return;
  for (;;) {
    const Step step = receive_file(job);
    if (step != Step::Next) return;
  }
}

}  // namespace corvane::linedrv::kermit
