// The serial device over termios: exclusive non-blocking open, raw settings,
// modem lines, queues, line errors, break and purge; device names and the seam.
#include "platform/serial_device.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/ini_file.h"
#include "platform/serial_settings.h"
#include "platform/serial_termios2.h"

namespace corvane::platform {
namespace {

using namespace serial_detail;

constexpr const char kPortsSection[] = "Ports";
constexpr const char kComVariable[] = "CORVANE_COM";
constexpr const char kHotComVariable[] = "CORVANE_HOT_COM";
constexpr const char kHotFdVariable[] = "CORVANE_HOT_FD";
constexpr const char kDefaultDevicePrefix[] = "/dev/ttyS";
constexpr size_t kLongestDevicePath = 4096;

// errno of a refused call -> the error class the port object maps to a status.
SerialError error_class(int err) {
  switch (err) {
    case 0:
      return SerialError::None;
    case ENOENT:
    case ENOTDIR:
    case EISDIR:
    case ENOTTY:
    case ENAMETOOLONG:
    case ELOOP:
    case EBADF:
      return SerialError::InvalidDevice;
    case ENODEV:
    case ENXIO:
    case EIO:  // the device vanished (a USB adapter pulled, the line hung up)
      return SerialError::NoHardware;
    case EBUSY:
    case EWOULDBLOCK:
      return SerialError::InUse;
    case ENOMEM:
      return SerialError::NoMemory;
    default:
      return SerialError::Other;
  }
}

// A device without modem lines (a pty) refuses their calls with these.
bool no_modem_lines(int err) { return err == ENOTTY || err == EINVAL; }

// Either end of a pty: the slaves' majors (136 to 143) and /dev/ptmx (5, 2).
bool is_pty_device(dev_t device) {
  const unsigned int m = major(device);
  return (m >= 136 && m <= 143) || (m == 5 && minor(device) == 2);
}

class TermiosDevice final : public SerialDevice {
 public:
  TermiosDevice(int fd, bool owns) : fd_(fd), owns_(owns) {
    saved_flags_ = fcntl(fd_, F_GETFL);
    if (saved_flags_ >= 0) fcntl(fd_, F_SETFL, saved_flags_ | O_NONBLOCK);
    struct stat st {};
    is_pty_ = fstat(fd_, &st) == 0 && S_ISCHR(st.st_mode) && is_pty_device(st.st_rdev);
    serial_icounter_struct counts{};
    have_counters_ = ioctl(fd_, TIOCGICOUNT, &counts) == 0;
    if (have_counters_) counters_ = counts;
    SerialSettings s;
    get_settings(&s);
  }
  ~TermiosDevice() override { close(); }

  bool setup_queues(uint32_t rx_size, uint32_t tx_size) override {
    // The kernel's queues have sizes of their own; the sizes asked for are
    // what the port object measures its free space against.
    rx_size_ = rx_size;
    tx_size_ = tx_size;
    return usable();
  }
  bool get_event_mask(uint32_t* mask) override {
    *mask = event_mask_;
    return usable();
  }
  bool set_event_mask(uint32_t mask) override {
    event_mask_ = mask;
    return usable();
  }
  bool get_timeouts(SerialTimeouts* t) override {
    *t = timeouts_;
    return usable();
  }
  // Reads and writes never wait; the time-outs are kept for whoever reads them.
  bool set_timeouts(const SerialTimeouts& t) override {
    timeouts_ = t;
    return usable();
  }

  bool get_settings(SerialSettings* out) override;
  bool set_settings(const SerialSettings& s) override;

  bool set_dtr(bool on) override {
    if (!modem_line(TIOCM_DTR, on)) return false;
    settings_.dtr_control = on ? kControlEnable : kControlDisable;
    return true;
  }
  bool set_rts(bool on) override {
    if (!modem_line(TIOCM_RTS, on)) return false;
    settings_.rts_control = on ? kControlEnable : kControlDisable;
    return true;
  }
  bool set_break(bool on) override {
    if (!usable()) return false;
    if (ioctl(fd_, on ? TIOCSBRK : TIOCCBRK) == 0 || no_modem_lines(errno)) return true;
    return fail(errno);
  }
  bool modem_status(uint32_t* bits) override;
  bool keep_settings() override;
  bool clear_error(SerialQueueState* state) override;
  bool clear_error_for_data(SerialQueueState* state, bool out_queue) override;
  bool counts_output_queue() const override { return !is_pty_; }
  int read(void* buffer, uint32_t count) override;
  int write(const void* buffer, uint32_t count) override;
  bool purge_tx() override { return purge(TCOFLUSH); }
  bool purge_rx() override { return purge(TCIFLUSH); }
  bool close() override;
  SerialError last_error() const override { return error_; }
  int descriptor() const override { return fd_; }

 private:
  bool usable() {
    if (fd_ >= 0) return true;
    error_ = SerialError::InvalidDevice;
    return false;
  }
  bool fail(int err) {
    error_ = error_class(err);
    return false;
  }
  bool refuse(SerialError e) {
    error_ = e;
    return false;
  }
  bool modem_line(int line, bool on) {
    if (!usable()) return false;
    if (ioctl(fd_, on ? TIOCMBIS : TIOCMBIC, &line) == 0 || no_modem_lines(errno)) return true;
    return fail(errno);
  }
  bool purge(int queue) {
    if (!usable()) return false;
    return tcflush(fd_, queue) == 0 || fail(errno);
  }
  bool hung_up() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL));
  }
  uint32_t line_errors();

  int fd_;
  bool owns_;
  int saved_flags_ = -1;
  SerialError error_ = SerialError::None;
  SerialSettings settings_;
  SerialTimeouts timeouts_;
  uint32_t event_mask_ = 0;
  uint32_t rx_size_ = 0, tx_size_ = 0;
  bool have_counters_ = false;
  bool without_modem_lines_ = false;
  // When a read last found bytes or found none waiting, or a write last
  // went, on a pty (a line without modem lines; only ptys note it, so that
  // a modem line's reads never look at the clock): a hung-up tty refuses both (end
  // of file or EIO), so for a moment after such a call the line is known
  // to be up, and a carrier question is answered without another look at
  // the device (a transfer asks between every two blocks). A line left
  // alone is looked at again: a host that only asks still sees the hangup.
  static constexpr int64_t kSeenUpForNs = 10 * 1000 * 1000;
  static int64_t coarse_now_ns() {
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &t);
    return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
  }
  void note_up() {
    if (is_pty_) seen_up_at_.store(coarse_now_ns(), std::memory_order_relaxed);
  }
  void note_down() { seen_up_at_.store(kNever, std::memory_order_relaxed); }
  bool seen_up_lately() const {
    const int64_t at = seen_up_at_.load(std::memory_order_relaxed);
    return at != kNever && coarse_now_ns() - at < kSeenUpForNs;
  }
  static constexpr int64_t kNever = INT64_MIN;
  std::atomic<int64_t> seen_up_at_{kNever};
  bool is_pty_ = false;
  serial_icounter_struct counters_{};
};

bool TermiosDevice::get_settings(SerialSettings* out) {
  if (!usable()) return false;
  termios t{};
  if (tcgetattr(fd_, &t) != 0) return fail(errno);
  SerialSettings s = settings_;
  termios2_detail::KernelLine line;
  uint32_t rate = termios2_detail::get_line(fd_, &line) ? line.ospeed : 0;
  if (rate == 0) rate = rate_of_speed(cfgetospeed(&t));
  if (rate != 0) s.baud_rate = code_of_rate(rate);
  termios_to_settings(t, &s);
  int lines = 0;
  if (ioctl(fd_, TIOCMGET, &lines) == 0) {
    if (s.dtr_control != kControlHandshake)
      s.dtr_control = (lines & TIOCM_DTR) ? kControlEnable : kControlDisable;
    if (s.rts_control != kControlHandshake)
      s.rts_control = (lines & TIOCM_RTS) ? kControlEnable : kControlDisable;
  }
  settings_ = s;
  *out = s;
  return true;
}

bool TermiosDevice::set_settings(const SerialSettings& s) {
  if (!usable()) return false;
  termios before{};
  if (tcgetattr(fd_, &before) != 0) return fail(errno);
  termios t = before;
  if (SerialError e = settings_to_termios(s, &t); e != SerialError::None) return refuse(e);
  termios2_detail::KernelLine old_line;
  const bool have_old_line = termios2_detail::get_line(fd_, &old_line);
  const uint32_t rate = rate_of_code(s.baud_rate);
  speed_t speed;
  if (standard_speed(rate, &speed)) {
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    if (tcsetattr(fd_, TCSANOW, &t) != 0) return fail(errno);
  } else {
    termios2_detail::KernelLine line;
    line.iflag = t.c_iflag;
    line.oflag = t.c_oflag;
    line.cflag = t.c_cflag;
    line.lflag = t.c_lflag;
    std::memcpy(line.cc, t.c_cc, termios2_detail::kKernelControlChars);
    if (!termios2_detail::set_line(fd_, line, rate)) {
      int err = errno;
      return err == EINVAL ? refuse(SerialError::BadBaud) : fail(err);
    }
  }
  // A driver that cannot make the rate takes the call all the same, with
  // the nearest rate it can make or the one it had; the line then reads
  // that rate. Such a rate is refused, and the line is put back as it was.
  termios2_detail::KernelLine now;
  if (have_old_line && termios2_detail::get_line(fd_, &now) && !rate_taken(rate, now.ospeed)) {
    if (old_line.ospeed == 0 || !termios2_detail::set_line(fd_, old_line, old_line.ospeed))
      tcsetattr(fd_, TCSANOW, &before);
    return refuse(SerialError::BadBaud);
  }
  settings_ = s;
  // The lines the settings name: enabled high, disabled low. Handshake RTS is
  // the driver's (CRTSCTS); handshake DTR has no driver on Linux and stays high.
  if (s.dtr_control != kControlDisable && !modem_line(TIOCM_DTR, true)) return false;
  if (s.dtr_control == kControlDisable && !modem_line(TIOCM_DTR, false)) return false;
  if (s.rts_control == kControlEnable && !modem_line(TIOCM_RTS, true)) return false;
  if (s.rts_control == kControlDisable && !modem_line(TIOCM_RTS, false)) return false;
  return true;
}

bool TermiosDevice::keep_settings() {
  if (!usable()) return false;
  if (!is_pty_) return true;
  termios now{};
  if (tcgetattr(fd_, &now) != 0) return fail(errno);
  termios want = now;
  if (settings_to_termios(settings_, &want) != SerialError::None) return true;  // never set: nothing to keep
  const bool same = want.c_iflag == now.c_iflag && want.c_oflag == now.c_oflag && want.c_cflag == now.c_cflag &&
                    want.c_lflag == now.c_lflag && std::memcmp(want.c_cc, now.c_cc, sizeof want.c_cc) == 0;
  if (same) return true;
  return tcsetattr(fd_, TCSANOW, &want) == 0 || fail(errno);
}

bool TermiosDevice::modem_status(uint32_t* bits) {
  if (!usable()) return false;
  int lines = 0;
  if (without_modem_lines_ || ioctl(fd_, TIOCMGET, &lines) != 0) {
    if (!without_modem_lines_ && !no_modem_lines(errno)) return fail(errno);
    // A device without modem lines keeps lacking them: it is not asked again.
    without_modem_lines_ = true;
    // Such a line is a local line: clear to send, ready, carrier; until its
    // other side has gone (a pty whose master closed), which is what a
    // dropped carrier is on a modem line.
    const bool up = seen_up_lately() || !hung_up();
    *bits = up ? kModemCts | kModemDsr | kModemCarrier : 0;
    return true;
  }
  uint32_t b = 0;
  if (lines & TIOCM_CTS) b |= kModemCts;
  if (lines & TIOCM_DSR) b |= kModemDsr;
  if (lines & TIOCM_RNG) b |= kModemRing;
  if (lines & TIOCM_CAR) b |= kModemCarrier;
  *bits = b;
  return true;
}

// Error bits from the growth of the driver's counters since the last look.
uint32_t TermiosDevice::line_errors() {
  if (!have_counters_) return 0;
  serial_icounter_struct now{};
  if (ioctl(fd_, TIOCGICOUNT, &now) != 0) return 0;
  uint32_t bits = 0;
  if (now.frame != counters_.frame) bits |= kErrFrame;
  if (now.overrun != counters_.overrun) bits |= kErrOverrun;
  if (now.parity != counters_.parity) bits |= kErrParity;
  if (now.brk != counters_.brk) bits |= kErrBreak;
  if (now.buf_overrun != counters_.buf_overrun) bits |= kErrRxOver;
  counters_ = now;
  return bits;
}

bool TermiosDevice::clear_error(SerialQueueState* state) {
  if (!usable()) return false;
  int in = 0, out = 0;
  if (ioctl(fd_, TIOCINQ, &in) != 0) return fail(errno);
  if (ioctl(fd_, TIOCOUTQ, &out) != 0) return fail(errno);
  state->errors = line_errors();
  state->in_queue = in > 0 ? uint32_t(in) : 0;
  state->out_queue = out > 0 ? uint32_t(out) : 0;
  return true;
}

bool TermiosDevice::clear_error_for_data(SerialQueueState* state, bool out_queue) {
  if (!usable()) return false;
  *state = SerialQueueState{};
  int out = 0;
  if (out_queue && !is_pty_ && ioctl(fd_, TIOCOUTQ, &out) != 0) return fail(errno);
  state->errors = line_errors();
  state->out_queue = out > 0 ? uint32_t(out) : 0;
  return true;
}

int TermiosDevice::read(void* buffer, uint32_t count) {
  if (!usable()) return -1;
  if (count == 0) return 0;
  for (;;) {
    ssize_t n = ::read(fd_, buffer, count);
    if (n > 0) {
      note_up();
      return int(n);
    }
    if (n == 0) {
      // Nothing queued, or a line that was hung up: only the latter is an error.
      if (!hung_up()) return 0;
      note_down();
      fail(EIO);
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      note_up();
      return 0;
    }
    note_down();
    fail(errno);
    return -1;
  }
}

int TermiosDevice::write(const void* buffer, uint32_t count) {
  if (!usable()) return -1;
  if (count == 0) return 0;
  for (;;) {
    ssize_t n = ::write(fd_, buffer, count);
    if (n >= 0) {
      if (n > 0) note_up();
      return int(n);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    note_down();
    fail(errno);
    return -1;
  }
}

bool TermiosDevice::close() {
  if (fd_ < 0) return true;
  const int fd = fd_;
  fd_ = -1;
  if (!owns_) {
    // The descriptor goes back as it came.
    if (saved_flags_ >= 0) fcntl(fd, F_SETFL, saved_flags_);
    return true;
  }
  ioctl(fd, TIOCNXCL);
  if (::close(fd) != 0 && errno != EINTR) {
    error_ = error_class(errno);
    return false;
  }
  return true;
}

std::unique_ptr<SerialDevice> open_termios(const std::string& path, SerialError* error) {
  auto refuse = [&](int err) -> std::unique_ptr<SerialDevice> {
    *error = error_class(err);
    return nullptr;
  };
  int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return refuse(errno);
  termios t{};
  if (tcgetattr(fd, &t) != 0) {
    int err = errno;
    ::close(fd);
    return refuse(err);
  }
  // Not shared: the advisory lock keeps out every other open of this device
  // (root too), TIOCEXCL every other non-root open that takes no lock.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    return refuse(err == EWOULDBLOCK ? EBUSY : err);
  }
  ioctl(fd, TIOCEXCL);
  *error = SerialError::None;
  return make_termios_device(fd, true);
}

std::atomic<SerialDeviceFactory*> g_factory{nullptr};

std::string env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

// The n of "\\.\COMn" or "COMn" (any letter case); 0 for other names.
int com_number(const std::string& name) {
  std::string n = name;
  if (n.rfind("\\\\.\\", 0) == 0) n.erase(0, 4);
  if (n.size() < 4 || strncasecmp(n.c_str(), "COM", 3) != 0) return 0;
  int value = 0;
  for (size_t i = 3; i < n.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(n[i])) || value > 100000) return 0;
    value = value * 10 + (n[i] - '0');
  }
  return value;
}

}  // namespace

std::unique_ptr<SerialDevice> make_termios_device(int descriptor, bool owns_descriptor) {
  return std::make_unique<TermiosDevice>(descriptor, owns_descriptor);
}

std::string serial_device_path(const std::string& name, const std::string& ini_path) {
  const int n = com_number(name);
  if (n <= 0) return name;
  const std::string key = "COM" + std::to_string(n);
  std::string path = env(kComVariable + std::to_string(n));
  if (path.empty() && !ini_path.empty())
    path = read_profile_string(kPortsSection, key, "", kLongestDevicePath, ini_path);
  if (path.empty()) path = kDefaultDevicePrefix + std::to_string(n - 1);
  return path;
}

int hot_device_descriptor(int line) {
  std::string value = env(kHotComVariable + std::to_string(line + 1));
  if (value.empty()) value = env(kHotFdVariable);
  if (value.empty()) return -1;
  char* end = nullptr;
  errno = 0;
  long fd = std::strtol(value.c_str(), &end, 10);
  if (errno != 0 || end == value.c_str() || *end != '\0' || fd < 0 || fd > 0x7FFFFFFF) return -1;
  return int(fd);
}

std::unique_ptr<SerialDevice> open_serial_device(const std::string& name, SerialError* error,
                                                 const std::string& ini_path) {
  SerialError ignored;
  if (!error) error = &ignored;
  const std::string path = serial_device_path(name, ini_path);
  if (SerialDeviceFactory* f = g_factory.load()) return f->open(path, error);
  return open_termios(path, error);
}

std::unique_ptr<SerialDevice> adopt_serial_device(int descriptor, SerialError* error) {
  SerialError ignored;
  if (!error) error = &ignored;
  if (SerialDeviceFactory* f = g_factory.load()) return f->adopt(descriptor, error);
  if (descriptor < 0 || fcntl(descriptor, F_GETFD) < 0 || !isatty(descriptor)) {
    *error = SerialError::InvalidDevice;
    return nullptr;
  }
  *error = SerialError::None;
  return make_termios_device(descriptor, false);
}

void set_serial_device_factory(SerialDeviceFactory* factory) { g_factory.store(factory); }

}  // namespace corvane::platform
