// The sending side of the bi-directional transfer: the regular and the quick
// sender, which stream blocks under a window of unacknowledged bytes while
// the port keeps receiving.
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "corvlib/library.h"
#include "corvlib/transfer_files.h"

namespace corvane::corvlib {
namespace {

constexpr int32_t kWindow = 2500;          // unacknowledged bytes in flight
constexpr int32_t kBlockSize = 250;
constexpr int32_t kRegularRoom = 330;      // transmit space needed for a block
constexpr int32_t kQuickRoom = 300;
constexpr int kTries = 4;                  // block tries per pass
constexpr int32_t kPollMs = 100;
constexpr int kStallLimit = 25;            // polls without progress before going back
constexpr int kIdleLimit = 600;            // polls without progress before giving up
constexpr int32_t kProgressTimeoutMs = 180000;
constexpr int kRewindPolls = 5;
constexpr int32_t kIdleTickMs = 10;

// What one kind of sender looks at.
struct Kind {
  bool quick;
  int32_t begin, data, end;
  int32_t room;
};
constexpr Kind kRegular{false, kFileBegin, kFileData, kFileEnd, kRegularRoom};
constexpr Kind kQuick{true, kQuickBegin, kQuickData, kQuickEnd, kQuickRoom};

// The sender's working record.
struct SendSession {
  int32_t last_progress_time = 0;
  int32_t elapsed = 0;
  int32_t checked_ack = 0;
  int fd = -1;
  int32_t acknowledged = 0;
  int32_t size = 0;
  ShortString block;
  bool done = false;
  int stall = 0;
  int idle = 0;
  int32_t sent = 0;
};

// True when the receiver has answered since the flags were last taken: an
// acknowledgement, a position report or a rewind of this kind.
bool answered(const PortState& ps, bool quick) {
  auto any = [](const uint8_t* flags, int from, int to) {
    for (int i = from; i < to; ++i)
      if (flags[i]) return true;
    return false;
  };
  if (quick) return ps.quick_flag || any(ps.quick_rewind_flag, 2, kFlagSlots);
  return ps.file_position_flag || any(ps.file_ack_flag, 0, kFlagSlots) ||
         any(ps.file_rewind_flag, 0, kFlagSlots);
}

void put32(char* out, int32_t value) {
  const uint32_t v = static_cast<uint32_t>(value);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

}  // namespace

void Library::run_sender(int32_t port, PortState& ps, const ShortString& file_text, bool quick,
                         const FrameCallback& on_frame, const IdleCallback& on_idle,
                         const ProgressCallback& on_progress) {
  const Kind& kind = quick ? kQuick : kRegular;
  uint8_t& stop = quick ? ps.stop_quick : ps.stop_regular;
  SendSession ss;
  stop = 0;
  ss.last_progress_time = clock_ms();

  const std::string path = file_text.str();
  if (!files::file_exists(path)) return;
  const ShortString name(files::base_name(path));
  // The program's code runs in the callbacks: what was written goes first.
  auto progress = [&](int32_t size, int32_t position) {
    if (quick || !on_progress) return;
    OutsideBatch outside;
    on_progress(0, name, size, position);
  };
  // The frame callback must empty the queue; without one the frames are dropped.
  auto take_frames = [&] {
    if (on_frame) {
      OutsideBatch outside;
      on_frame(port);
    } else {
      FrameRecord dropped;
      remove_frame(&dropped, port);
    }
  };
  progress(static_cast<int32_t>(std::min<int64_t>(files::file_size(path), INT32_MAX)), 0);

  ss.fd = files::open_for_send(path);
  if (ss.fd < 0) return;
  ss.size = static_cast<int32_t>(files::file_size(path));
  {
    ShortString begin(name);
    begin.append(";" + std::to_string(ss.size));
    reliable_send(port, ps, kind.begin, begin);  // the transfer goes on either way
  }

  ss.sent = 0;
  ss.acknowledged = 0;
  ss.stall = 0;
  ss.done = false;
  if (quick) {
    ps.quick_flag = 0;
    std::memset(ps.quick_rewind_flag, 0, sizeof ps.quick_rewind_flag);
  } else {
    std::memset(ps.file_ack_flag, 0, sizeof ps.file_ack_flag);
    std::memset(ps.file_rewind_flag, 0, sizeof ps.file_rewind_flag);
    ps.file_position_flag = 0;
  }

  bool read_failed = false;
  auto report = [&](int32_t p) {
    if (p > ss.sent) {
      ss.acknowledged = ss.sent = p;
    } else if (p > ss.acknowledged) {
      ss.acknowledged = p;
    }
    ss.stall = 0;
    ss.idle = 0;
  };

  do {
    // The pass's blocks and the answers it gives leave together.
    WriteBatchScope batch(*this);
    bool moved = false;
    // a. Blocks, while the window and the driver have room.
    for (int j = 1; j <= kTries; ++j) {
      if (ss.sent - ss.acknowledged < kWindow && ss.sent < ss.size) {
        if (transmit_space(port) > kind.room) {
          if (ss.stall != 0) ss.idle = 0;
          ss.stall = 0;
          const int32_t length = std::min(kBlockSize, ss.size - ss.sent);
          const ssize_t got = ::pread(ss.fd, ss.block.text + 4, static_cast<size_t>(length), ss.sent);
          pump_one();
          if (got != length) {
            read_failed = true;
            break;
          }
          put32(ss.block.text, ss.sent);
          ss.block.length = static_cast<uint8_t>(length + 4);
          reliable_send(port, ps, kind.data, ss.block);
          ss.sent += length;
          moved = true;
        }
      } else if (j == 1) {
        // The window is full: wait for the receiver's answer, but no longer
        // than it takes to come. Answers clear the stall and idle counts
        // below, so ending early changes nothing but the time lost.
        poll_for(port, ps, kPollMs, [&] { return answered(ps, quick); });
        ++ss.stall;
        ++ss.idle;
        moved = true;
      }
    }
    if (read_failed) break;

    // b. Nothing heard for a while: go back to what was acknowledged.
    if (ss.stall > kStallLimit) {
      ss.sent = ss.acknowledged;
      ss.stall = 0;
    }

    // c. Positions the receiver reported.
    if (quick) {
      if (ps.quick_flag) {
        ps.quick_flag = 0;
        report(ps.quick_position);
      }
    } else {
      for (int i = 0; i < kFlagSlots; ++i) {
        if (!ps.file_ack_flag[i]) continue;
        ps.file_ack_flag[i] = 0;
        report(ps.file_report_position[i]);
      }
      if (ps.file_position_flag) {
        ps.file_position_flag = 0;
        report(ps.file_position_position);
      }
    }

    // d. Rewinds: the last one in order wins.
    for (;;) {
      bool found = false;
      for (int i = quick ? 2 : 0; i < kFlagSlots; ++i) {
        uint8_t& flag = quick ? ps.quick_rewind_flag[i] : ps.file_rewind_flag[i];
        if (!flag) continue;
        flag = 0;
        ss.acknowledged = ss.sent = quick ? ps.quick_rewind_position[i] : ps.file_report_position[i];
        found = true;
      }
      if (!found) break;
      for (int k = 0; k < kRewindPolls; ++k) {
        poll_for(port, ps, kPollMs);
        if (frame_ready(port)) take_frames();
      }
    }

    // e. f. Receive, and hand over the frames that arrived.
    for (int k = 0; k < 2; ++k)
      if (receive_ready(port)) moved |= parse_step(port, ps);
    while (frame_ready(port)) {
      take_frames();
      ss.last_progress_time = clock_ms();
    }

    // g. A pass that could do nothing (no room in the driver) sleeps until a
    // window message or the next tick instead of spinning.
    if (!pump_one() && !moved) idle_wait(kIdleTickMs);
    if (on_idle) {
      OutsideBatch outside;
      on_idle(port);
    }

    ss.done = ss.acknowledged >= ss.size;
    progress(ss.size, ss.sent);

    const int32_t now = clock_ms();
    if (ss.acknowledged != ss.checked_ack) {
      ss.last_progress_time = now;
      ss.checked_ack = ss.acknowledged;
    }
    if (now < ss.last_progress_time) ss.last_progress_time = now;
    ss.elapsed = now - ss.last_progress_time;
  } while (has_carrier(port) && !ss.done && ss.idle <= kIdleLimit && !stop &&
           ss.elapsed <= kProgressTimeoutMs);

  if (!quick && stop) {
    pump_delay(1500);
    poll_for(port, ps, kPollMs);
    while (frame_ready(port)) {
      take_frames();
      pump_delay(50);
      poll_for(port, ps, kPollMs);
    }
  }
  if (ss.idle > kIdleLimit || ss.elapsed > kProgressTimeoutMs) hang_up(port);

  ::close(ss.fd);
  reliable_send(port, ps, kind.end, ShortString());
}

void Library::send_file(int32_t port, const ShortString& file, const FrameCallback& on_frame,
                        const IdleCallback& on_idle, const ProgressCallback& on_progress) {
  PortState* ps = check_port(port);
  if (!ps || !has_carrier(port) || ps->sending_file) return;
  ps->sending_file = 1;
  run_sender(port, *ps, file, false, on_frame, on_idle, on_progress);
  ps->sending_file = 0;
}

void Library::send_small_file(int32_t port, const ShortString& file, const FrameCallback& on_frame,
                              const IdleCallback& on_idle) {
  PortState* ps = check_port(port);
  if (!ps || !has_carrier(port) || ps->sending_quick_file) return;
  ps->sending_quick_file = 1;
  run_sender(port, *ps, file, true, on_frame, on_idle, nullptr);
  ps->sending_quick_file = 0;
}

bool Library::transfer_in_progress(int32_t port) {
  PortState* ps = check_port(port);
  return ps && (ps->sending_file & 127) != 0;
}

void Library::stop_transfer(int32_t port) {
  if (PortState* ps = check_port(port)) ps->stop_regular = 1;
}

void Library::stop_quick_transfer(int32_t port) {
  if (PortState* ps = check_port(port)) ps->stop_quick = 1;
}

}  // namespace corvane::corvlib
