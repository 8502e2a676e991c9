// The Kermit sender: the S-init exchange, then per file F, A, D... and Z,
// then B.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "linedrv/engine/file_layer.h"
#include "linedrv/engine/file_walker.h"
#include "linedrv/engine/job_control.h"
#include "linedrv/kermit/kermit.h"
#include "linedrv/kermit/link.h"

namespace corvane::linedrv::kermit {
namespace {

constexpr char kTraceSendingInit[] = "Sending S-init packet";
constexpr char kTraceSendingFile[] = "Sending file %s";
constexpr char kTraceAttributes[] = "A Packet: %s";
constexpr char kTraceSendingPacket[] = "Sending packet %d";
constexpr char kTraceSendingEnd[] = "Sending end of file packet";
constexpr char kTraceReadFailed[] = "Error reading file %s";
constexpr char kTraceShorter[] = "File shorter than announced: %s";
constexpr char kTraceRefused[] = "File refused by the receiver: %s";
constexpr char kTraceInterrupted[] = "Receiver interrupted the file: %s";

constexpr char kNoName[] = "<none>";
// Data of a Z packet for a file the receiver is to throw away.
constexpr uint8_t kDiscard[] = {'D'};

// What the receiver said about the file in an acknowledgement's data.
enum class Answer { Go, SkipFile, StopBatch };

// Interruptions ride on acknowledgements: "X" ends this file, "Z" the batch.
// An attribute packet answered "N" refuses the file.
Answer answer_of(const KermitJob& job, uint8_t sent_type) {
  if (job.last.type != kAck || job.last.length < 1) return Answer::Go;
  const uint8_t first = job.last.data[0];
  if (sent_type == kAttributes && first == 'N') return Answer::SkipFile;
  if (sent_type == kData && first == 'X') return Answer::SkipFile;
  if (sent_type == kData && first == 'Z') return Answer::StopBatch;
  return Answer::Go;
}

// Tops up the read-ahead from the file, up to the size the attribute
// packet announced: a file that grew meanwhile goes as it was announced.
// False when reading failed or the file ended before that size (it was cut
// while being sent): status -601, error packet sent.
bool read_ahead(KermitJob& job) {
  if (job.ahead.size() < kReadAhead) job.ahead.assign(kReadAhead, 0);
  const size_t left = job.ahead_end - job.ahead_begin;
  if (job.ahead_begin > 0) {
    std::memmove(job.ahead.data(), job.ahead.data() + job.ahead_begin, left);
    job.ahead_begin = 0;
    job.ahead_end = left;
  }
  bool ended = false;
  while (job.ahead_end < job.ahead.size() && job.file_read < job.file_size) {
    const int64_t want = std::min<int64_t>(static_cast<int64_t>(job.ahead.size() - job.ahead_end),
                                           job.file_size - job.file_read);
    const int32_t got = read_file_data(job, job.ahead.data() + job.ahead_end, static_cast<int32_t>(want));
    if (got <= 0) {
      ended = true;
      break;
    }
    job.ahead_end += static_cast<size_t>(got);
    job.file_read += got;
  }
  const char* name = job.file_name != nullptr ? job.file_name : "";
  if (job.file != nullptr && std::ferror(job.file)) {
    trace(job, kTraceReadFailed, name);
  } else if (ended) {
    trace(job, kTraceShorter, name);
  } else {
    return true;
  }
  job.status = kNoTransferMemory;
  error_packet(job);
  return false;
}

// The data packets of the open file. False when the run ends.
bool send_data(KermitJob& job, Answer* answer) {
  const Coding coding = sending_coding(job.link, job.seven_bit != 0);
  const int32_t threshold = job.link.remote_maxl - 6;
  const int32_t room = data_room(job.link.remote_maxl, job.link.check_type);
  job.ahead_begin = job.ahead_end = 0;
  job.file_read = 0;
  uint8_t field[kPacketBufferSize];
  for (;;) {
    if (!read_ahead(job)) return false;
    size_t taken = 0;
    const int32_t n = encode_data(coding, job.ahead.data() + job.ahead_begin, job.ahead_end - job.ahead_begin,
                                  threshold, room, field, &taken);
    if (n == 0) return true;  // the end of the file
    job.ahead_begin += taken;
    trace(job, kTraceSendingPacket, job.block_number);
    if (!send_and_wait(job, kData, field, n)) return false;
    // Counted once the receiver has it: a run that fails counts only what
    // arrived.
    job.position += static_cast<int32_t>(taken);
    job.consecutive_errors = 0;
    *answer = answer_of(job, kData);
    if (*answer != Answer::Go) {
      trace(job, kTraceInterrupted, job.file_name != nullptr ? job.file_name : "");
      return true;
    }
  }
}

// One file of the list, from F to Z. False when the run ends.
bool send_file(KermitJob& job, Answer* answer) {
  job.position = 0;
  if (progress_check(job)) return false;
  trace(job, kTraceSendingFile, job.file_list->full_name().c_str());
  if (!open_file(job)) return false;
  job.event = kEventFileStart;
  if (progress_check(job)) return false;

  const Coding coding = sending_coding(job.link, job.seven_bit != 0);
  uint8_t field[kPacketBufferSize];
  const int32_t room = data_room(job.link.remote_maxl, job.link.check_type);
  const int32_t n = encode_name(coding, fitted_name(coding, announced_name(job), room), room, field);
  if (!send_and_wait(job, kFileHeader, field, n)) return false;

  *answer = Answer::Go;
  if ((job.link.remote_capas & kCapasAttributes) != 0) {
    const std::string text = attribute_text(job.file_list->wall(), job.file_size);
    trace(job, kTraceAttributes, text.c_str());
    if (!send_and_wait(job, kAttributes, reinterpret_cast<const uint8_t*>(text.data()),
                       static_cast<int32_t>(text.size())))
      return false;
    *answer = answer_of(job, kAttributes);
    if (*answer != Answer::Go) trace(job, kTraceRefused, job.file_name != nullptr ? job.file_name : "");
  }
  if (*answer == Answer::Go && !send_data(job, answer)) return false;

  close_and_stamp(job);
  trace(job, "%s", kTraceSendingEnd);
  job.event = kEventFileEnd;
  if (progress_check(job)) return false;
  const bool discard = *answer != Answer::Go;
  return send_and_wait(job, kEndOfFile, discard ? kDiscard : nullptr, discard ? 1 : 0);
}

// Every file has been confirmed (each Z acknowledged): B ends the session.
// A receiver that answers B and leaves at once may take the line down
// before its answer arrives (C-Kermit exits as it answers; a line with a
// delay loses the answer with the line), and one that has left answers no
// copy of B. So a lost carrier, an abort that comes now, a line that takes
// nothing more, or silence through the error limit leaves the batch
// delivered: no E packet to no one, no listening for what is left. A
// receiver still there that refuses B (its E packet, or asking for B again
// until the limit) fails the run as for any other packet, with the E packet.
void close_session(KermitJob& job) {
  // Held back until the outcome is known.
  job.error_sent = true;
  job.cancel_done = true;
  if (send_and_wait(job, kBreak) || gone_at_close(job.status) ||
      (job.status == kErrorLimit && job.answer_timed_out)) {
    job.status = 0;
    cleanup(job);
    return;
  }
  job.error_sent = false;
  job.cancel_done = false;
  error_packet(job);
}

}  // namespace

void run_send(TransferJob& base) {
  KermitJob& job = static_cast<KermitJob&>(base);
  job.sending = 1;
  job.file_time = kNoFileTime;
  job.link = sender_parameters(job.options.kermit_eighth_bit, job.options.no_repeat);
  job.seven_bit = job.options.seven_bit ? 1 : 0;
  if (!start_job(job)) return;
  trace(job, "%s", kTraceSendingInit);
  job.file_name = kNoName;

  const std::string init = own_sinit(job.link);
  if (!send_and_wait(job, kSendInit, reinterpret_cast<const uint8_t*>(init.data()),
                     static_cast<int32_t>(init.size()), kCheckSum6)) {
    error_packet(job);
    return;
  }
  apply_remote(job.link, job.last.data, job.last.length);
  job.link.check_type = agreed_check_type(job.link);
  job.mark_watch = true;

  Answer answer = Answer::Go;
  while (answer != Answer::StopBatch && job.file_list != nullptr && job.file_list->next()) {
    if (!send_file(job, &answer)) {
      error_packet(job);
      return;
    }
  }
  if (job.files_opened > 0) {
    close_session(job);
    return;
  }
  // Nothing was sent: B, then the E packet.
  job.status = kNoFileToSend;
  send_and_wait(job, kBreak);
  error_packet(job);
}

}  // namespace corvane::linedrv::kermit
