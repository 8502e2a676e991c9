// What the sample programs' widget tests share: a headless Qt application in
// a directory of its own (drives, configuration with a free link port), the
// interface library started with the real drivers, message boxes captured,
// waits that keep both event loops running, a plain TCP peer that speaks
// frames, and a sample program run as a second process.
#pragma once
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include <deque>
#include <memory>

#include <QProcess>
#include <QTimer>
#include <QString>
#include <QWidget>

#include "platform/message_box.h"

namespace corvane::samples::testing {

struct Environment {
  std::string directory;   // the test's own: drives, configuration
  std::string root;        // CORVANE_ROOT of this process
  std::string config_dir;  // CORVANE_CONFIG_DIR (LOCALTCP.INI, DRVTCPIP.INI)
  int link_port = 0;       // LOCALTCP.INI [Common] Port
  platform::CapturingPresenter* boxes = nullptr;
};

// Sets everything up once per process, with the program's name (the caption
// of the programs' own messages). The boxes of the library's start-up are
// cleared.
Environment& environment(const char* program_name);

// The interface library and the drivers keep process-wide state (port
// records, network slots, the listener), as they do for the one main form of
// a real program. Each test therefore needs a process of its own, which is
// how CTest runs them; a second test in one process reports that it was
// skipped for this reason.
bool first_test_in_process();

// Runs both event loops until done() holds or the time is up; true when it held.
bool pump_until(const std::function<bool()>& done, int timeout_ms);
void pump_for(int ms);

// The texts of the captured boxes, in order.
std::vector<std::string> box_texts();

// True while a socket listens on the TCP port (from /proc/net/tcp).
bool is_listening(int port);
int free_tcp_port();

// A received frame.
struct Frame {
  uint8_t sequence = 0;
  int32_t command = 0;
  std::string data;
};

// A peer on a TCP connection or a terminal that speaks the frame format by hand, standing for the other
// program. It reads while the event loops run; served, it also reads from
// inside the program's own waits (a timer), and can answer every frame.
class RawPeer {
 public:
  RawPeer();
  ~RawPeer();
  bool connect_to(int port);
  // Takes a connection accepted elsewhere.
  void adopt(int fd);
  // From now on read every few milliseconds from the event loops, answering
  // each frame with an acknowledgement when auto_acknowledge is set.
  void serve(bool auto_acknowledge);
  // The next frame that arrived (answers are skipped), within the time.
  std::optional<Frame> await_frame(int timeout_ms);
  void acknowledge(uint8_t sequence);
  void send_frame(uint8_t sequence, int32_t command, const std::string& data);
  void close();
  bool connected() const { return fd_ >= 0; }
  // Every byte received so far.
  const std::string& received() const { return all_; }
  void poll();
  // Called for every frame as it arrives (before it is answered), also from
  // inside the program's own waits.
  std::function<void(const Frame&)> on_frame;

 private:
  int fd_ = -1;
  bool auto_acknowledge_ = false;
  std::string in_;
  std::string all_;
  std::deque<Frame> frames_;
  std::unique_ptr<QTimer> timer_;
};

// A listening socket that stands for the sample server at the TCP level; it
// accepts from the event loops (also inside the program's waits).
class RawListener {
 public:
  ~RawListener();
  bool listen_on(int port);
  // The first caller goes to the peer, which is then served.
  void serve_into(RawPeer& peer, bool auto_acknowledge);
  bool accepted() const { return accepted_; }
  void close();

 private:
  int fd_ = -1;
  bool accepted_ = false;
  std::unique_ptr<QTimer> timer_;
};

// A sample program run as a second process with a script, headless, sharing
// this process's configuration but with drives of its own.
class ChildProgram {
 public:
  ChildProgram(const QString& program, const std::string& name);
  ~ChildProgram();
  // Writes the script and starts the program; its transcript is collected.
  bool start(const std::string& script);
  // Waits (running this process's loops) for the program to end; its status, or -1.
  int wait_for_end(int timeout_ms);
  std::string transcript();
  std::string root() const { return root_; }

 private:
  QString program_;
  std::string name_;
  std::string root_;
  QProcess process_;
};

}  // namespace corvane::samples::testing
