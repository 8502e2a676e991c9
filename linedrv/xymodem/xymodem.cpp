// Xmodem's and Ymodem's place in the engine: the job with its options, and
// the runners of the six entry points.
#include "linedrv/xymodem/xymodem.h"

#include <memory>
#include <new>

#include "linedrv/engine/entries.h"
#include "linedrv/xymodem/block_transfer.h"
#include "linedrv/xymodem/xymodem_job.h"

namespace corvane::linedrv::xymodem {
namespace {

std::unique_ptr<TransferJob> make_job() { return std::unique_ptr<TransferJob>(new (std::nothrow) XymodemJob); }

// The Xmodem fields from the options the entry parsed.
XymodemJob& prepared(TransferJob& base) {
  XymodemJob& job = static_cast<XymodemJob&>(base);
  job.crc = job.options.checksum ? 0 : 1;
  // A time-out of nothing (or less) would make every wait fail at once.
  job.answer_timeout_ms = job.options.answer_timeout_ms > 0 ? job.options.answer_timeout_ms : kDefaultAnswerTimeoutMs;
  job.last_char = -1;
  job.size_announced = false;
  return job;
}

void xmodem_send_run(TransferJob& job) { run_xmodem_send(prepared(job)); }
void xmodem_receive_run(TransferJob& job) { run_xmodem_receive(prepared(job)); }
void ymodem_send_run(TransferJob& job) { run_ymodem_send(prepared(job)); }
void ymodem_receive_run(TransferJob& job) { run_ymodem_receive(prepared(job)); }

const ProtocolRunner kXmodemSend{make_job, xmodem_send_run};
const ProtocolRunner kXmodemReceive{make_job, xmodem_receive_run};
const ProtocolRunner kYmodemSend{make_job, ymodem_send_run};
const ProtocolRunner kYmodemReceive{make_job, ymodem_receive_run};

}  // namespace

void run_xmodem_send(TransferJob& job) { send_file(static_cast<XymodemJob&>(job)); }
void run_xmodem_receive(TransferJob& job) { receive_file(static_cast<XymodemJob&>(job)); }

void register_xymodem() {
  register_protocol_runner(EngineEntry::XmodemSend, &kXmodemSend);
  register_protocol_runner(EngineEntry::XmodemReceive, &kXmodemReceive);
  register_protocol_runner(EngineEntry::Xmodem1kSend, &kXmodemSend);
  register_protocol_runner(EngineEntry::Xmodem1kReceive, &kXmodemReceive);
  register_protocol_runner(EngineEntry::YmodemSend, &kYmodemSend);
  register_protocol_runner(EngineEntry::YmodemReceive, &kYmodemReceive);
}

}  // namespace corvane::linedrv::xymodem
