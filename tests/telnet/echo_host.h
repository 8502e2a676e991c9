// A host that serves a range of telnet nodes the way a modem host does:
// answers every ring, echoes what callers type, and hangs up with "+++"
// when a caller types HANGUP.
#pragma once
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/telnet/telnet_test_support.h"

namespace corvane::linedrv::testing {

class EchoHost {
 public:
  EchoHost(int first, int last) : first_(first), last_(last) {}
  ~EchoHost() { stop(); }
  void start() { thread_ = std::thread([this] { run(); }); }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int answered() const { return answered_.load(); }
  int hung_up() const { return hung_up_.load(); }

 private:
  // One pass over one node; true when it moved anything.
  bool serve(int n, std::string& out) {
    if (Host::ring(n) == 1) {
      char message[32];
      if (Host::read(n, message, sizeof message) > 0) ++answered_;
      out.clear();
      return true;
    }
    if (Host::carrier(n) == 0) {
      out.clear();
      return false;
    }
    bool moved = false;
    char buffer[4096];
    const int32_t got = Host::read(n, buffer, sizeof buffer);
    if (got > 0) {
      out.append(buffer, size_t(got));
      moved = true;
    }
    if (out.find("HANGUP") != std::string::npos) {
      Host::write(n, "+++");
      ++hung_up_;
      out.clear();
      return true;
    }
    if (!out.empty()) {
      const int32_t taken = Host::write(n, out.data(), int32_t(out.size()));
      if (taken > 0) {
        out.erase(0, size_t(taken));
        moved = true;
      }
    }
    return moved;
  }

  void run() {
    std::vector<std::string> pending(size_t(last_ - first_ + 1));
    while (!stop_) {
      bool moved = false;
      for (int n = first_; n <= last_; ++n) moved |= serve(n, pending[size_t(n - first_)]);
      if (!moved) std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
  }

  const int first_, last_;
  std::atomic<bool> stop_{false};
  std::atomic<int> answered_{0}, hung_up_{0};
  std::thread thread_;
};

}  // namespace corvane::linedrv::testing
