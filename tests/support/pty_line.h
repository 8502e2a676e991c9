// The engine on one end of a raw pty pair and a peer program (lrzsz, Kermit)
// on the other: the line as a hot serial port, a limit on every run, the
// runs' trace texts, and runs of an entry as a batch makes them.
#pragma once
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/line/port_object.h"
#include "linedrv/line/port_rings.h"
#include "linedrv/line/serial_port.h"
#include "tests/support/scratch_dir.h"
#include "tests/support/test_files.h"

namespace corvane::linedrv::testing {

inline int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// No run may take longer than this; past it the abort check stops it.
constexpr auto kRunLimit = std::chrono::seconds(60);
inline std::atomic<int64_t> g_deadline_ms{0};

inline int32_t deadline_check(TransferJob* job) {
  const int32_t carrier = default_user_abort_check(job);
  if (carrier != 0) return carrier;
  return now_ms() > g_deadline_ms.load() ? kAbortedByUser : 0;
}

// The trace texts of the runs of a test (ENGINE_TRACE=1 prints them too);
// read them once the runs have ended.
inline std::vector<std::string> g_traces;
inline std::mutex g_traces_mutex;  // two runs may trace at once
inline void keep_trace(const char* text) {
  std::lock_guard<std::mutex> lock(g_traces_mutex);
  g_traces.emplace_back(text);
  if (::getenv("ENGINE_TRACE")) std::fprintf(stderr, "%lld %s\n", static_cast<long long>(now_ms() % 100000), text);
}

// The pty pair, raw both ways, with the engine's port on the master side;
// the peer's folder `theirs` and ours; the time zone away from UTC. Each
// protocol's fixture registers its engine in SetUp and starts its peer on
// `slave`.
class PtyLineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("TZ", "America/New_York");
    ::tzset();
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    for (int fd : {master, slave}) {
      termios t{};
      ASSERT_EQ(::tcgetattr(fd, &t), 0);
      ::cfmakeraw(&t);
      ASSERT_EQ(::tcsetattr(fd, TCSANOW, &t), 0);
    }
    port = make_hot_serial_port(0, master);
    ASSERT_GE(port->status, 0);
    g_deadline_ms = now_ms() + std::chrono::duration_cast<std::chrono::milliseconds>(kRunLimit).count();
    set_user_abort_check(deadline_check);
    g_traces.clear();
  }
  void TearDown() override {
    set_user_abort_check(nullptr);
    release(port);
    if (slave >= 0) ::close(slave);
    ::close(master);
    ::tzset();
  }
  // What is left goes out, then the port goes.
  static void release(PortObject* p) {
    if (p == nullptr) return;
    flush_tx_ring(p);
    detach_rings(p);
    port_call(p, &PortOperations::destroy);
  }

  // A file in `dir`, dated kFileTime.
  void put(const ScratchDir& dir, const std::string& name, const std::string& data) {
    dir.write(name, data);
    corvane::testing::set_mtime(dir.file(name), corvane::testing::kFileTime);
  }

  // Runs an entry as a batch does: its rings sized for its direction, then
  // what is left goes out. `text` as the entry takes it (nullptr: none).
  int32_t run_as_batch(PortObject* on, EngineEntry entry, const char* text, std::vector<int32_t> options,
                       const std::string& receive_folder) {
    options.push_back(0);
    const bool sending = entry_sends(entry);
    attach_rings(on, sending ? 1024 : 4096, sending ? 4096 : 1024);
    EntryCall call;
    call.port = on;
    call.text = text;
    call.trace = keep_trace;
    call.options = options.data();
    call.receive_folder = receive_folder;
    const int32_t result = run_entry(entry, call);
    flush_tx_ring(on);
    return result;
  }

  ScopedEnv env;
  ScratchDir ours, theirs;
  int master = -1, slave = -1;
  PortObject* port = nullptr;
};

}  // namespace corvane::linedrv::testing
