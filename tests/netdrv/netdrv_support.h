// What the link driver's tests share: a configuration place of their own, a
// free TCP port, a fresh driver between tests, message pumping on real time,
// plain peer sockets, and the log read back without its time stamps.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "netdrv/link_state.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "tests/support/free_port.h"

namespace corvane::netdrv::testing {

// A directory of the test's own under /tmp.
class TempDir {
 public:
  TempDir() {
    char pattern[] = "/tmp/ndtXXXXXX";
    path_ = mkdtemp(pattern) ? pattern : "/tmp";
  }
  ~TempDir() {
    std::string cmd = "rm -rf '" + path_ + "'";
    if (path_ != "/tmp") (void)!std::system(cmd.c_str());
  }
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

using corvane::testing_support::free_tcp_port;

// LOCALTCP.INI with [Common] lines of the test's own (Port among them).
inline void write_config_text(const TempDir& dir, const std::string& lines, const std::string& log_file,
                              const std::string& chameleon = "NO") {
  std::ofstream ini(dir.file("LOCALTCP.INI"));
  ini << "[Common]\r\n" << lines;
  if (!log_file.empty()) ini << "LogFile=" << log_file << "\r\n";
  ini << "Chameleon=" << chameleon << "\r\n";
  setenv("CORVANE_CONFIG_DIR", dir.path().c_str(), 1);
}

// LOCALTCP.INI in dir, and the configuration place pointed at it; `more`
// adds lines of its own to [Common].
inline void write_config(const TempDir& dir, uint16_t port, const std::string& log_file,
                         const std::string& chameleon = "NO", const std::string& more = "") {
  write_config_text(dir, "Port=" + std::to_string(port) + "\r\n" + more, log_file, chameleon);
}

// Back to the state of a freshly loaded library: sockets closed, control
// window gone, every record as at load. Ring blocks are kept, as the
// library keeps them.
inline void fresh_driver() {
  NetState& st = state();
  for (const BusyCaller& b : st.busy) st.library.close(b.socket);
  for (const LeavingCaller& c : st.leaving) st.library.close(c.socket);
  for (Slot& s : st.slots) st.library.close(s.socket);
  st.library.close(st.listener);
  if (st.control_window) platform::destroy_window(st.control_window);
  st.library.unload();
  uint8_t* blocks[kSlotCount][2];
  for (int i = 0; i < kSlotCount; ++i) {
    blocks[i][0] = st.slots[i].transmit.data;
    blocks[i][1] = st.slots[i].receive.data;
  }
  st = NetState{};
  for (int i = 0; i < kSlotCount; ++i) {
    st.slots[i].transmit.data = blocks[i][0];
    st.slots[i].receive.data = blocks[i][1];
  }
  platform::Message m;
  while (platform::peek_message(&m, true)) {
  }
}

// Dispatches this thread's messages on real time until done() or ms pass.
inline bool pump_until(const std::function<bool()>& done, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    platform::Message m;
    while (platform::peek_message(&m, true)) platform::dispatch_message(m);
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    pollfd p{platform::wake_descriptor(), POLLIN, 0};
    ::poll(&p, 1, 5);
  }
}

inline void pump_for(int ms) {
  pump_until([] { return false; }, ms);
}

// A plain TCP peer, independent of the platform's socket library.
inline int raw_connect(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

inline int raw_listen(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  int on = 1;
  ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 5) != 0) {
    ::close(s);
    return -1;
  }
  return s;
}

// Reads what arrives within ms, up to EOF; eof tells whether the peer closed.
inline std::string raw_read(int s, int ms, bool* eof = nullptr) {
  std::string out;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  if (eof) *eof = false;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 10) <= 0) continue;
    char buf[8192];
    ssize_t n = ::recv(s, buf, sizeof buf, 0);
    if (n <= 0) {
      if (eof) *eof = true;
      break;
    }
    out.append(buf, size_t(n));
  }
  return out;
}

inline bool raw_send_all(int s, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::send(s, data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

inline void raw_reset(int s) {
  linger l{1, 0};
  ::setsockopt(s, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  ::close(s);
}

inline std::string pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  uint32_t x = seed * 2654435761u + 7;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = char(x >> 24);
  }
  return s;
}

// The log's records without their time stamps, each with its line end.
inline std::vector<std::string> log_lines(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string all = ss.str();
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find("\r\n", start);
    end = end == std::string::npos ? all.size() : end + 2;
    const std::string record = all.substr(start, end - start);
    // " m/dd/yy hh:mm " ends two digits and a blank after its colon.
    const size_t colon = record.find(':');
    lines.push_back(colon == std::string::npos || colon + 4 > record.size() ? record : record.substr(colon + 4));
    start = end;
  }
  return lines;
}

}  // namespace corvane::netdrv::testing
