// Ymodem batches: block 0 with each file's name, size and time before the
// file's blocks, and the empty block 0 that ends the batch, on a local job
// beside the caller's.
#include <algorithm>
#include <cstring>
#include <string>

#include "linedrv/line/port_object.h"
#include "linedrv/engine/engine_clock.h"
#include "linedrv/engine/file_info.h"
#include "linedrv/engine/file_layer.h"
#include "linedrv/engine/file_walker.h"
#include "linedrv/engine/job_control.h"
#include "linedrv/engine/line_io.h"
#include "linedrv/xymodem/block_transfer.h"
#include "linedrv/xymodem/blocks.h"
#include "linedrv/xymodem/xymodem.h"

namespace corvane::linedrv::xymodem {
namespace {

constexpr char kTraceStripped[] = "Stripped name: %s";
constexpr char kTraceSendTooLarge[] = "File of 2 GiB or more not sent: %s";
constexpr char kTraceReceiveTooLarge[] = "File of 2 GiB or more refused: %s";
constexpr char kLocalName[] = "<none>";

// Block 0 goes out at most this many times.
constexpr int32_t kBlock0Attempts = 10;
// The termination block's answer is often lost: lrzsz's receivers clear
// their terminal as they exit, just after acknowledging it, which on a pty
// throws the acknowledgement away before it is read. A receiver that lost
// the block itself still waits for it (ten seconds for rb) and takes the
// next copy. So the block goes again after each quiet second, and a
// receiver silent through three copies has left.
constexpr int32_t kClosingCopies = 3;
constexpr int32_t kClosingQuietMs = 1000;
// After each received file, the receiver lets the sender settle this long.
constexpr int32_t kBetweenFilesMs = 1000;

// The local job of a batch: a copy of the caller's, named "<none>".
XymodemJob make_local(const XymodemJob& job) {
  XymodemJob local = job;
  local.name_text = kLocalName;
  local.file_name = local.name_text.c_str();
  local.local_path.clear();
  local.file = nullptr;
  local.size_announced = false;
  return local;
}

// Hands the walker's current file to the caller's job and builds block 0
// for it. False when the file cannot go (status set on the local job).
bool offer_file(XymodemJob& local, XymodemJob& job) {
  FileListWalker* walker = local.file_list;
  job.name_text = walker->full_name();
  job.file_name = job.name_text.c_str();
  job.local_path = walker->path();
  if (walker->size() > kLargestFileSize) {
    trace(local, kTraceSendTooLarge, job.file_name);
    local.status = kFileOpenFailed;
    return false;
  }
  job.file_size = static_cast<int32_t>(walker->size());
  const std::string name = announced_name(job);
  if (job.strip_path) trace(local, kTraceStripped, name.c_str());
  const int64_t utc = walker->time() > 0 ? utc_from_engine_time(walker->time()) : 0;
  build_block0(local.block, name, job.file_size, utc);
  return true;
}

// Sends the block 0 in hand until it is acknowledged: true; false when the
// batch must end (status set on the local job). The termination block
// (`closing`) also ends well when the receiver has left: three copies each
// met by a quiet second (see kClosingCopies).
bool send_block0(XymodemJob& local, bool closing) {
  const bool streaming = is_streaming_kind(local.kind);
  if (closing) local.answer_timeout_ms = std::min(local.answer_timeout_ms, kClosingQuietMs);
  int32_t silences = 0;
  for (int32_t attempt = 0; attempt < kBlock0Attempts; ++attempt) {
    if (!send_block(local)) return false;
    const Answer answer = wait_for_answer(local, local.answer_timeout_ms);
    if (answer == Answer::Ack) return true;
    if (answer == Answer::Stop || local.status != 0) return false;
    if (closing && local.last_char == kReadTimeout && ++silences >= kClosingCopies) return true;
    ++local.errors;
    if (streaming) break;  // a streaming batch has no second try
  }
  trace(local, "%s", kTraceErrorLimit);
  local.status = kErrorLimit;
  return false;
}

// Takes block 0's name, size and time into the caller's job. False when the
// file may not be received here (status -602 on the caller's job).
bool take_block0(XymodemJob& local, XymodemJob& job) {
  const ReceivedFileInfo info = read_block0(local.block, local.block_length);
  std::string name = info.name;
  if (job.strip_path) {
    name = std::string(strip_path(name));
    trace(job, kTraceStripped, name.c_str());
  }
  // The name buffer holds 143 bytes: a longer name is cut safely, or
  // refused when nothing of its last part would remain.
  const std::string cut = cut_received_name(name);
  if (cut.empty()) {
    std::string shown = name.substr(0, kNameBufferSize - 1);
    for (char& c : shown)
      if (static_cast<unsigned char>(c) < 32 || c == 127) c = '?';
    trace(job, kTraceRefusedName, shown.c_str());
  }
  if (cut.empty() || !take_received_name(job, cut)) {
    job.status = kFileOpenFailed;
    return false;
  }
  const bool announced = info.size_given && info.size >= 0;
  if (announced && info.size > kLargestFileSize) {
    trace(job, kTraceReceiveTooLarge, job.file_name);
    job.status = kFileOpenFailed;
    return false;
  }
  job.size_announced = announced;
  job.file_size = announced ? static_cast<int32_t>(info.size) : 0;
  job.file_time = info.utc_seconds > 0 ? engine_time_from_utc(info.utc_seconds) : kNoFileTime;
  return true;
}

// Every file has been confirmed; the termination block says goodbye. It is
// sent again while the receiver asks for it, but a receiver that has left
// (silence, the line dropped as the caller hung up, an abort that came too
// late) does not make a delivered batch a failure, and hears no cancel.
// True when the session closed.
bool close_batch(XymodemJob& local) {
  local.cancel_done = true;
  if (send_block0(local, true)) return true;
  if (local.status != kCarrierLost && local.status != kAbortedByUser && local.status != kCharSendFailed &&
      local.status != kBufferSendFailed)
    return false;
  local.status = 0;
  return true;
}

// The end of a batch: the caller's job reports it (a closed session keeps
// its success); the local job's failure becomes the caller's.
void end_batch(XymodemJob& job, XymodemJob& local, bool closed) {
  report_run_end(job, closed);
  cleanup(local);
  if (local.status != 0) job.status = local.status;
}

}  // namespace

void run_ymodem_send(TransferJob& base) {
  XymodemJob& job = static_cast<XymodemJob&>(base);
  job.sending = 1;
  XymodemJob local = make_local(job);
  job.file_list = nullptr;  // the local job has taken the walker over
  if (!start_job(local)) {
    end_batch(job, local, false);
    return;
  }
  bool offered_any = false;
  bool closed = false;
  for (;;) {
    local.block_number = 0;
    local.block_number_byte = 0;
    local.block_length = kShortBlock;
    std::memset(local.block, 0, kShortBlock);
    const bool more = local.file_list != nullptr && local.file_list->next();
    if (!more && !offered_any) {
      // Nothing matched the list: nothing to send (a waiting receiver
      // hears the cancel).
      local.status = kNoFileToSend;
      break;
    }
    if (!wait_for_start(local)) break;
    if (!more) {
      closed = close_batch(local);
      break;
    }
    if (!offer_file(local, job) || !send_block0(local, false)) break;
    offered_any = true;
    send_file(job);
    if (job.status != 0) break;
    job.position = 0;  // that file has been reported; none is in hand until the next
  }
  end_batch(job, local, closed);
}

void run_ymodem_receive(TransferJob& base) {
  XymodemJob& job = static_cast<XymodemJob&>(base);
  job.sending = 0;
  XymodemJob local = make_local(job);
  int32_t repeated_eots = 0;
  bool closed = false;
  for (;;) {
    local.file_size = 0;
    if (!start_job(local)) break;
    local.block_number = 0;
    if (!send_start(local)) break;
    const int32_t type = receive_block(local);
    if (type == kBlockFailed) break;
    const bool termination = type != kEot && local.block[0] == 0;
    if (termination) local.cancel_done = true;  // every file is here: no cancel whatever happens now
    if (write_char(local, kAck) < 0) {
      if (termination) {
        local.status = 0;
        closed = true;
      } else if (local.status == 0 || local.status == kCharSendFailed) {
        local.status = kXmodemAckFailed;
      }
      break;
    }
    // An EOT here is the last file's, sent again because our answer to it
    // was lost: the sender goes on with its next file.
    if (type == kEot) {
      if (++repeated_eots < kMaxErrors) continue;
      local.status = kErrorLimit;
      break;
    }
    repeated_eots = 0;
    if (termination) {
      closed = true;  // the batch is complete
      break;
    }
    if (!take_block0(local, job)) {
      cleanup(job);  // the cancel tells the sender
      break;
    }
    receive_file(job);
    if (job.status != 0) break;
    job.position = 0;  // that file has been reported; none is in hand until the next
    wait_line(job.port, kBetweenFilesMs);
    cleanup(local);
  }
  end_batch(job, local, closed);
}

}  // namespace corvane::linedrv::xymodem
