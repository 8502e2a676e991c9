// The engine's timed line I/O: WriteChar, WriteBuffer, ReadCharTimed, Wait,
// DrainInput and PurgeUntilQuiet, and the sleep between two looks at the line.
#include "linedrv/engine/line_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>

#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/job_control.h"
#include "platform/clock.h"

namespace corvane::linedrv {
namespace {

enum class Waiting { Input, Output };

// Milliseconds since `start` on the clock in use (wrapping ticks compared as
// a signed difference).
int32_t since(uint32_t start) { return static_cast<int32_t>(platform::clock().tick_ms() - start); }

// Sleeps between two looks at the line until it may have moved, through the
// clock and the port's waitables, never longer than a tick.
class LineSleeper {
 public:
  LineSleeper(PortObject* port, Waiting waiting) : port_(port) {
    const LineWaitables& w = port->waitables;
    fd_ = waiting == Waiting::Input ? w.input : w.output;
    counter_ = w.counters;
    events_ = (counter_ || waiting == Waiting::Input) ? POLLIN : POLLOUT;
  }

  // Before the look that precedes a sleep: a counter is reset, so that a
  // signal given after that look ends the sleep. Resetting costs a system
  // call, so it is done only once a look has found nothing: true when the
  // counter was reset now and the line must be looked at once more before
  // sleeping; false when there is nothing to reset or it already was.
  bool arm() {
    if (fd_ < 0 || !counter_ || armed_) return false;
    uint64_t value;
    ssize_t ignored = ::read(fd_, &value, sizeof value);
    (void)ignored;
    armed_ = true;
    return true;
  }

  // The loop moved bytes since the last sleep: the device's readiness was real.
  void made_progress() { woke_ready_ = false; }

  void sleep(int32_t max_ms) {
    armed_ = false;
    hand_on_output(port_);
    const int ms = static_cast<int>(std::clamp<int32_t>(max_ms, 0, kIdleTickMs));
    // A device that polled ready and still had nothing (a hung-up pty, a
    // queue counted against a smaller size than the kernel's) is not asked
    // again at once: this sleep takes the whole tick.
    if (fd_ < 0 || (woke_ready_ && !counter_)) {
      woke_ready_ = false;
      platform::clock().sleep_ms(ms);
      return;
    }
    pollfd p{fd_, events_, 0};
    const int r = platform::clock().wait(&p, 1, ms);
    if (r > 0 && !counter_) woke_ready_ = true;
    if (r > 0 && (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) fd_ = -1;  // sleep plain from now on
  }

 private:
  PortObject* port_;
  int fd_ = -1;
  bool counter_ = false;
  short events_ = POLLIN;
  bool woke_ready_ = false;
  bool armed_ = false;
};

int32_t whole_seconds(int32_t ms) { return ms / 1000; }

// A write whose idle step said stop: the idle hook's own stop fails the
// write (-615); a stop the port's user asked for ends it as the abort it
// is, keeping a failure the run already has.
int32_t idle_stopped(TransferJob& job) {
  if (stop_requested(job.port) == kStopNone) return job.status = kCharSendFailed;
  if (job.status == 0) job.status = kAbortedByUser;
  return job.status;
}

}  // namespace

// Asking a port for its transmit queue makes the kinds that gather output
// (the serial kind's ring, the telnet adaptor) pass it on.
void hand_on_output(PortObject* port) {
  if (port->ops.tx_used == nullptr) return;
  const int32_t status = port->status;
  const uint32_t count = port->last_count;
  port->ops.tx_used(port);
  port->status = status;
  port->last_count = count;
}

int32_t read_char_timed(PortObject* port, int32_t ms, bool looked) {
  // A byte already in the kind's receive ring is taken without a call.
  if (const int32_t c = take_ring_input(port); c >= 0) return c;
  // The clock is read only once the line has nothing: a byte that waits
  // costs no look at the time.
  uint32_t start = 0;
  bool timing = false;
  LineSleeper sleeper(port, Waiting::Input);
  for (bool look = !looked;; look = true) {
    if (look && port_call(port, &PortOperations::rx_used) != 0) {
      const int32_t before = port->status;
      const int32_t c = port_call(port, &PortOperations::read_char);
      // Bytes that wait but give no character yet (a telnet command still
      // incomplete) are not the end of the wait: the rest is on its way.
      if (c != kReadShort) return c;
      port->status = before;
    }
    if (sleeper.arm()) continue;
    if (!timing) {
      start = platform::clock().tick_ms();
      timing = true;
    }
    if (const int32_t r = call_idle_hook(port); r < 0) return fail(port, r);
    int32_t left = kIdleTickMs;
    if (ms >= 0) {
      left = ms - since(start);
      if (left <= 0) return kReadTimeout;
    }
    sleeper.sleep(left);
  }
}

int32_t write_char(TransferJob& job, int32_t byte) {
  PortObject* port = job.port;
  const int32_t before = port->status;
  int32_t r = port_call(port, &PortOperations::put_char, byte);
  if (r == 0) return 0;  // the usual case: no look at the clock
  const uint32_t start = platform::clock().tick_ms();
  int32_t reminder = kWriteCharFirstReminder;
  LineSleeper sleeper(port, Waiting::Output);
  for (bool first = true;; first = false) {
    if (!first) r = port_call(port, &PortOperations::put_char, byte);
    if (r == 0) return 0;
    const int32_t left = kWriteCharLimitMs - since(start);
    if (!is_output_full(r)) {
      trace(job, kTraceSendError, r);
      job.status = kCharSendFailed;
      return r;
    }
    if (left < 1) {
      trace(job, "%s", kTraceSendTimeout);
      job.status = kCharSendFailed;
      return r;
    }
    port->status = before;
    if (sleeper.arm()) continue;
    if (job.status != kAbortedByUser && progress_check(job)) return job.status;
    if (call_idle_hook(port) < 0) return idle_stopped(job);
    if (whole_seconds(left) <= reminder) {
      trace(job, kTraceWriteCharLeft, whole_seconds(left));
      reminder -= kReminderStep;
    }
    sleeper.sleep(left);
  }
}

int32_t write_chars(TransferJob& job, const void* bytes, int32_t count, int32_t* sent) {
  PortObject* port = job.port;
  const auto* data = static_cast<const uint8_t*>(bytes);
  const int32_t total = std::max(count, 0);
  int32_t done = 0;
  auto finish = [&](int32_t result) {
    if (sent != nullptr) *sent = done;
    return result;
  };
  // The clock is read only once the output is full: a block that goes at
  // once costs no look at the time, as a byte that goes at once does not.
  bool waiting = false;
  uint32_t start = 0;
  int32_t reminder = kWriteCharFirstReminder;
  LineSleeper sleeper(port, Waiting::Output);
  while (done < total) {
    const int32_t before = port->status;
    const int32_t r = port_call(port, &PortOperations::write_block, static_cast<const void*>(data + done), total - done);
    const int32_t moved = r == 0 ? total - done
                                 : static_cast<int32_t>(std::min<uint32_t>(port->last_count, static_cast<uint32_t>(total - done)));
    done += moved;
    if (r == 0 || done == total) break;
    if (moved > 0 || !waiting) {
      // The next byte starts its own wait, as a WriteChar of its own would.
      if (moved > 0) sleeper.made_progress();
      waiting = true;
      start = platform::clock().tick_ms();
      reminder = kWriteCharFirstReminder;
    }
    const int32_t left = kWriteCharLimitMs - since(start);
    if (!is_output_full(r)) {
      trace(job, kTraceSendError, r);
      job.status = kCharSendFailed;
      return finish(r);
    }
    if (left < 1) {
      trace(job, "%s", kTraceSendTimeout);
      job.status = kCharSendFailed;
      return finish(r);
    }
    port->status = before;
    if (sleeper.arm()) continue;
    if (job.status != kAbortedByUser && progress_check(job)) return finish(job.status);
    if (call_idle_hook(port) < 0) return finish(idle_stopped(job));
    if (whole_seconds(left) <= reminder) {
      trace(job, kTraceWriteCharLeft, whole_seconds(left));
      reminder -= kReminderStep;
    }
    sleeper.sleep(left);
  }
  return finish(0);
}

int32_t write_buffer(TransferJob& job, const void* bytes, int32_t count) {
  PortObject* port = job.port;
  const auto* data = static_cast<const uint8_t*>(bytes);
  const uint32_t start = platform::clock().tick_ms();
  int32_t reminder = kWriteBufferFirstReminder;
  int32_t done = 0;
  int32_t remaining = std::max(count, 0);
  LineSleeper sleeper(port, Waiting::Output);
  for (;;) {
    const int32_t before = port->status;
    const int32_t r = port_call(port, &PortOperations::write_block, static_cast<const void*>(data + done), remaining);
    const int32_t moved =
        r == 0 ? remaining : static_cast<int32_t>(std::min<uint32_t>(port->last_count, static_cast<uint32_t>(remaining)));
    done += moved;
    remaining -= moved;
    port->last_count = static_cast<uint32_t>(done);
    if (moved > 0) sleeper.made_progress();
    const int32_t left = kWriteBufferLimitMs - since(start);
    if (is_output_full(r)) {
      if (left < 1) {
        trace(job, "%s", kTraceSendTimeout);
        return job.status = kBufferSendFailed;
      }
      port->status = before;
    } else if (r < 0) {
      trace(job, kTraceSendError, r);
      job.status = kBufferSendFailed;
      return r;
    }
    if (remaining == 0) return 0;
    if (sleeper.arm()) continue;
    if (job.status != kAbortedByUser && progress_check(job)) return job.status;
    if (call_idle_hook(port) < 0) return idle_stopped(job);
    if (whole_seconds(left) <= reminder) {
      trace(job, kTraceWriteBufferLeft, whole_seconds(left));
      reminder -= kReminderStep;
    }
    sleeper.sleep(left);
  }
}

int32_t wait_line(PortObject* port, int32_t ms) {
  const uint32_t start = platform::clock().tick_ms();
  for (;;) {
    const int32_t left = ms - since(start);
    if (left <= 0) return 0;
    if (const int32_t r = call_idle_hook(port); r < 0) return r;
    hand_on_output(port);
    platform::clock().sleep_ms(std::min<int32_t>(left, kIdleTickMs));
  }
}

int32_t wait_output_room(PortObject* port, int32_t ms) {
  if (const int32_t r = call_idle_hook(port); r < 0) return r;
  LineSleeper sleeper(port, Waiting::Output);
  if (sleeper.arm() && port->ops.tx_free != nullptr) {
    // A counter reset now: room that came before it is seen by this look.
    const int32_t status = port->status;
    const uint32_t count = port->last_count;
    const bool room = port->ops.tx_free(port) > 0;
    port->status = status;
    port->last_count = count;
    if (room) return 0;
  }
  sleeper.sleep(ms);
  return 0;
}

int32_t drain_input(PortObject* port) {
  uint8_t piece[kDrainPiece];
  const int32_t saved = port->status;
  for (;;) {
    const int32_t r = port_call(port, &PortOperations::read_block, static_cast<void*>(piece), kDrainPiece);
    if (r < 0 && r != kReadTimeout) return r;
    if (port->last_count == 0) break;
  }
  // Finding the input empty is what was asked for, not a failure to keep.
  port->status = saved;
  return 0;
}

int32_t purge_until_quiet(TransferJob& job, int32_t quiet_ms) {
  PortObject* port = job.port;
  for (;;) {
    if (progress_check(job)) return 0;
    const int32_t saved = port->status;
    int32_t r;
    while ((r = port_call(port, &PortOperations::read_char)) >= 0) {
    }
    if (r == kReadTimeout) port->status = saved;  // the input is empty: what was asked for
    if (read_char_timed(port, quiet_ms) < 0) return 1;
  }
}

}  // namespace corvane::linedrv
