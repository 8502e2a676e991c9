// Two library instances on their own threads, wired through the fake drivers.
#include "tests/corvlib/two_sides.h"

#include <thread>

#include "platform/clock.h"
#include "platform/message_loop.h"
#include "tests/corvlib/fake_driver.h"
#include "tests/corvlib/fast_forward_clock.h"

namespace corvane::corvlib::testing {
namespace {

// State both side threads share: sends_done and finished each reach 2 once both threads have
// passed that point, and timed_out is set by whichever side gives up waiting.
struct Shared {
  std::atomic<int> sends_done{0};
  std::atomic<int> finished{0};
  std::atomic<bool> timed_out{false};
  uint32_t settle_ms;
};

// One side on its own thread. It claims its fake port for this thread, starts a library, sends if
// asked, then pumps received data until both sends have returned and its receive has ended, or
// until the settle time runs out.
void run_side(Side& me, Shared& shared) {
  FakeWorld::get().set_owner(me.port, platform::current_thread_id());
  Library lib;
  // When start fails nothing is sent and no callbacks are set. The side still counts its send as
  // done below, so the peer's wait can end.
  me.started = lib.start(nullptr);
  if (me.started) {
    lib.set_receive_directory(ShortString(me.receive_dir));
    // Callbacks capture `me` and `lib` by reference and run on this thread inside library calls.
    // Kind 1 marks the end of the receive.
    lib.set_receive_progress([&](uint8_t kind, const ShortString& name, int32_t size, int32_t pos) {
      me.received.push_back({kind, name.str(), size, pos});
      if (kind == 1) me.receive_ended = true;
      if (me.on_receive_progress) me.on_receive_progress(lib, me.received.back());
    });
    if (!me.send_file.empty()) {
      auto on_frame = [&](int32_t port) {
        FrameRecord r{};
        // Each frame is taken off the library with remove_frame, and only its command is kept, in
        // arrival order.
        lib.remove_frame(&r, port);
        me.frames.push_back(int32_t(r.command));
      };
      auto on_idle = [&](int32_t) {
        if (me.on_idle) me.on_idle(lib);
      };
      if (me.quick) {
        lib.send_small_file(me.port, ShortString(me.send_file), on_frame, on_idle);
      } else {
        lib.send_file(me.port, ShortString(me.send_file), on_frame, on_idle,
                      [&](uint8_t kind, const ShortString& name, int32_t size, int32_t pos) {
                        me.sent.push_back({kind, name.str(), size, pos});
                        if (me.on_send_progress) me.on_send_progress(lib, me.sent.back());
                      });
      }
    }
  }
  ++shared.sends_done;
  // Keep answering the peer until it is done too and our receive has ended.
  uint32_t both_done_at = 0;
  for (;;) {
    lib.receive_data(me.port);
    if (shared.sends_done == 2) {
      // `| 1` keeps the mark nonzero even when the tick reads 0, because 0 here means "not yet
      // set".
      if (!both_done_at) both_done_at = platform::clock().tick_ms() | 1;
      if (me.receive_ended || !me.expect_receive) break;
      // Unsigned subtraction stays correct across a tick wrap. With the default 60000, the side
      // gives up once more than 60 s have passed since both sends returned.
      if (platform::clock().tick_ms() - both_done_at > shared.settle_ms) {
        shared.timed_out = true;
        break;
      }
    }
    Library::idle_wait(10);
  }
  ++shared.finished;
  // Answer the peer a little longer, while it may still wait for an answer.
  while (shared.finished < 2) {
    lib.receive_data(me.port);
    Library::idle_wait(10);
  }
  // Only a fast-forward clock is told that this thread leaves it; other clocks skip this step.
  if (auto* ff = dynamic_cast<FastForwardClock*>(&platform::clock())) ff->leave();
}

}  // namespace

bool run_two_sides(Side& a, Side& b, uint32_t settle_ms) {
  Shared shared;
  shared.settle_ms = settle_ms;
  std::thread ta([&] { run_side(a, shared); });
  std::thread tb([&] { run_side(b, shared); });
  ta.join();
  tb.join();
  // Both threads are joined before timed_out is read. The result is false if either side gave up.
  return !shared.timed_out;
}

}  // namespace corvane::corvlib::testing
