// clock_ms and pump_delay: the library's clock and its one way of waiting,
// which keeps the calling thread's window messages running and sleeps (never
// spins) while there is nothing to dispatch.
#include <algorithm>
#include <cstdint>

#include "corvlib/library.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "platform/sockets.h"

namespace corvane::corvlib {
namespace {

// pump_delay ends once less than this is left of its time.
constexpr int64_t kPumpMargin = 50;
// The clock's resolution; also the longest sleep of an idle wait, since some
// lines (serial devices, telnet rings) bring data without a window message.
constexpr int32_t kIdleTickMs = 10;

}  // namespace

int32_t Library::clock_ms() {
  const platform::LocalTime t = platform::clock().local_time();
  return t.hour * 3600000 + t.minute * 60000 + t.second * 1000 + (t.millisecond / 10) * 10;
}

bool Library::pump_one() { return pump_one_noting(nullptr); }

bool Library::pump_one_noting(bool* socket_notice) {
  platform::Message msg;
  if (!platform::peek_message(&msg, true)) return false;
  // Asked before the dispatch: the procedure may close the socket.
  if (socket_notice) *socket_notice = platform::is_socket_notice(msg);
  OutsideBatch outside;  // the handler may write, wait or read answers
  platform::dispatch_message(msg);
  return true;
}

void Library::idle_wait(int32_t ms) {
  OutsideBatch outside;  // a foreign loop may run the program's code
  platform::wait_message(std::clamp(ms, 1, kIdleTickMs));
}

void Library::pump_delay(int32_t ms) { delay(ms, false); }

void Library::application_delay(int32_t ms) { delay(ms, true); }

void Library::delay(int32_t ms, bool end_on_socket_notice) {
  const int32_t start = clock_ms();
  const int64_t deadline = int64_t{start} + ms;
  for (;;) {
    const int32_t t = clock_ms();
    bool notice = false;
    const bool dispatched = pump_one_noting(end_on_socket_notice ? &notice : nullptr);
    const bool again = t + kPumpMargin <= deadline && t >= start;
    if (!again || notice) return;
    // Sleep until a message arrives or the loop would end; the extra tick
    // makes sure the 10 ms clock has moved past that point.
    if (!dispatched) {
      OutsideBatch outside;
      platform::wait_message(static_cast<int>(deadline - kPumpMargin - t + kIdleTickMs));
    }
  }
}

}  // namespace corvane::corvlib
