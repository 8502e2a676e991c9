// Job start, the progress check, clean-up with the cancel sequence, and the
// trace.
#include "linedrv/engine/job_control.h"

#include <algorithm>
#include <cstdarg>
#include <new>

#include "linedrv/line/port_object.h"
#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/file_layer.h"
#include "linedrv/engine/file_walker.h"
#include "linedrv/engine/line_io.h"
#include "platform/clock.h"

namespace corvane::linedrv {

const uint8_t kCancelSequence[kCancelSequenceLength] = {24, 24, 24, 24, 24, 24, 24, 24, 24, 24,
                                                        8,  8,  8,  8,  8,  8,  8,  8,  8,  8};

bool BlockBuffer::allocate(int32_t size) {
  reset();
  if (size <= 0 || !allocation_allowed()) return false;
  data_ = new (std::nothrow) uint8_t[static_cast<size_t>(size)]();
  if (data_ == nullptr) return false;
  capacity_ = size;
  return true;
}

namespace {

// Stops the run for `status`: trace, clean up, stop.
bool stop_run(TransferJob& job, int32_t status) {
  job.status = status;
  trace(job, "%s", kTraceAborted);
  cleanup(job);
  return true;
}

// The quiet second after a failed run: the line is left alone for `ms` while
// the idle hook runs. An abort does not shorten it (the run has already
// stopped, and the other end's last bytes are to be discarded, not left for
// the next run); a close does.
void listen_quietly(PortObject* port, int32_t ms) {
  platform::Timeout limit(static_cast<uint32_t>(ms));
  while (!limit.expired() && stop_requested(port) != kStopClose) {
    if (idle_hook()(port) < 0) return;
    hand_on_output(port);
    platform::clock().sleep_ms(std::min(limit.remaining(), kIdleTickMs));
  }
}

}  // namespace

void trace(const TransferJob& job, const char* format, ...) {
  if (job.trace == nullptr) return;
  char text[kTraceBufferSize];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  job.trace(text);
}

bool start_job(TransferJob& job) {
  job.status = 0;
  job.errors = 0;
  job.consecutive_errors = 0;
  job.file = nullptr;
  job.position = -1;
  job.block_length = -1;
  job.block_number = job.kind == kKindKermit ? 0 : 1;
  job.cancel_done = false;
  const int32_t size = job.kind == kKindKermit ? kKermitBlockSize : kBlockSize;
  if (!job.block.allocate(size)) {
    trace(job, "%s", kTraceNoBuffer);
    job.status = kNoTransferMemory;
    cleanup(job);
    return false;
  }
  if (job.port != nullptr) port_clear_error(job.port);
  if (progress_check(job)) {
    cleanup(job);  // a stop for -605 leaves the clean-up to the run, which ends here
    return false;
  }
  return true;
}

bool progress_check(TransferJob& job) {
  ++job.progress_checks;
  // A received file is closed when its end is reported, before the status
  // hook hears of it: what the flush and the close answer (a full disk
  // shows there, with the last buffered piece of the file) decides whether
  // the file was stored whole, and a file that was not ends the run as a
  // failed write, told to the hook with the file's end.
  bool store_failed = false;
  if (job.event == kEventFileEnd && job.sending == 0 && job.file != nullptr && job.status == 0)
    store_failed = close_and_stamp(job) < 0;
  if (job.status_hook != nullptr) job.status_hook(&job);
  // Reported: the event is over, also when no hook took it (a run without
  // a batch), so that a later check does not take it for a new one.
  job.event = kEventProgress;
  if (store_failed) {
    if (job.status == 0) job.status = kFileWriteFailed;
    cleanup(job);
    return true;
  }
  if (job.status == kAbortedByUser) return true;
  if (job.status < 0) return false;
  const UserAbortCheck check = user_abort_check();
  if (const int32_t code = check(&job); code != 0) return stop_run(job, code);
  // The default check has just asked the line for its carrier; asking again
  // would only cost another look at the device.
  if (check != default_user_abort_check && job.carrier_watch != 0 && carrier_lost(job.port))
    return stop_run(job, kCarrierLost);
  return false;
}

void report_run_end(TransferJob& job, bool session_closed) {
  job.event = kEventRunEnd;
  if (!session_closed || job.status < 0) {
    progress_check(job);
    return;
  }
  const int32_t status = job.status;
  const bool cancel_done = job.cancel_done;
  job.cancel_done = true;
  progress_check(job);
  job.status = status;
  job.cancel_done = cancel_done;
}

void cleanup(TransferJob& job) {
  if (job.file != nullptr) close_and_stamp(job);
  if (job.status != 0 && !job.cancel_done && job.port != nullptr) {
    job.cancel_done = true;
    if (is_xymodem_kind(job.kind) || (job.kind == kKindZmodem && job.block != nullptr)) {
      // What still waits to go out is of no use to the other end now and
      // would only hold the cancel sequence back: it is discarded first.
      const int32_t saved = job.port->status;
      if (job.port->ops.clear_tx != nullptr) job.port->ops.clear_tx(job.port);
      job.port->status = saved;
      write_buffer(job, kCancelSequence, kCancelSequenceLength);
    }
    // A run stopped because its line goes listens for nothing more.
    if (stop_requested(job.port) != kStopClose) {
      listen_quietly(job.port, kCleanupQuietMs);
      // What is still arriving is discarded; a peer that never stops
      // sending does not hold the run here for more than another second.
      const int32_t saved = job.port->status;
      platform::Timeout limit(kCleanupQuietMs);
      while (!limit.expired() && stop_requested(job.port) != kStopClose &&
             port_call(job.port, &PortOperations::rx_used) >= 1) {
        if (port_call(job.port, &PortOperations::read_char) < 0) break;
      }
      job.port->status = saved;
    }
  }
  job.block.reset();
  if (job.file_list != nullptr) {
    destroy_walker(job.file_list);
    job.file_list = nullptr;
  }
}

}  // namespace corvane::linedrv
