// The serial device: open by name, settings, queues, time-outs, modem lines and
// status, line errors, break, purge, over termios. A seam lets tests replace it.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

namespace corvane::platform {

// Device settings, the fields the system sets and reads.
struct SerialSettings {
  uint32_t baud_rate = 9600;   // a rate, or a device rate code (130816 for 128000, 261888 for 256000)
  uint8_t byte_size = 8;
  uint8_t parity = 0;          // 0 none, 1 odd, 2 even, 3 mark, 4 space
  uint8_t stop_bits = 0;       // 0 one, 1 one and a half, 2 two
  bool binary = true;
  bool parity_check = false;
  bool out_cts_flow = false;
  bool out_dsr_flow = false;
  uint8_t dtr_control = 1;     // 0 disabled (low), 1 enabled (high), 2 handshake
  uint8_t rts_control = 1;     // 0 disabled (low), 1 enabled (high), 2 handshake
  bool out_x = false;
  bool in_x = false;
  bool null_strip = false;
  uint8_t xon_char = 17;
  uint8_t xoff_char = 19;
  uint16_t xon_limit = 0;
  uint16_t xoff_limit = 0;
  uint8_t eof_char = 0;
  uint8_t event_char = 0;
};

constexpr uint8_t kParityNone = 0, kParityOdd = 1, kParityEven = 2, kParityMark = 3, kParitySpace = 4;
constexpr uint8_t kOneStopBit = 0, kOne5StopBits = 1, kTwoStopBits = 2;
constexpr uint8_t kControlDisable = 0, kControlEnable = 1, kControlHandshake = 2;
constexpr uint32_t kRateCode128000 = 130816;  // 0x1FF00
constexpr uint32_t kRateCode256000 = 261888;  // 0x3FF00

struct SerialTimeouts {
  uint32_t read_interval = 0;
  uint32_t read_total_multiplier = 0;
  uint32_t read_total_constant = 0;
  uint32_t write_total_multiplier = 0;
  uint32_t write_total_constant = 0;
};

// Modem status bits.
constexpr uint32_t kModemCts = 16, kModemDsr = 32, kModemRing = 64, kModemCarrier = 128;
// Line error bits as the device reports them (accumulated by the port object).
constexpr uint32_t kErrRxOver = 0x0001, kErrOverrun = 0x0002, kErrParity = 0x0004,
                   kErrFrame = 0x0008, kErrBreak = 0x0010, kErrTxFull = 0x0100,
                   kErrMode = 0x8000;

// Error classes of a refused device call.
enum class SerialError {
  None = 0,
  Other,            // any other failure
  InvalidDevice,    // no such device
  InUse,            // device already in use
  NoMemory,
  NoHardware,       // device hardware not available (vanished)
  BadBaud,
  BadByteSize,
};

struct SerialQueueState {
  uint32_t errors = 0;     // line error bits since the last query
  uint32_t in_queue = 0;   // bytes received and waiting
  uint32_t out_queue = 0;  // bytes waiting to be sent
};

// One open serial device. Every call returns false (or a negative count) on
// refusal and leaves the reason in last_error().
class SerialDevice {
 public:
  virtual ~SerialDevice() = default;
  virtual bool setup_queues(uint32_t rx_size, uint32_t tx_size) = 0;
  virtual bool get_event_mask(uint32_t* mask) = 0;
  virtual bool set_event_mask(uint32_t mask) = 0;
  virtual bool get_settings(SerialSettings* s) = 0;
  virtual bool set_settings(const SerialSettings& s) = 0;
  virtual bool get_timeouts(SerialTimeouts* t) = 0;
  virtual bool set_timeouts(const SerialTimeouts& t) = 0;
  virtual bool set_dtr(bool on) = 0;
  virtual bool set_rts(bool on) = 0;
  virtual bool set_break(bool on) = 0;
  virtual bool modem_status(uint32_t* bits) = 0;
  // Reads and clears the error bits; fills the queue counts.
  virtual bool clear_error(SerialQueueState* state) = 0;
  // The same for a data path that needs only part of it: the error bits
  // and, when `out_queue` is given, the bytes waiting to be sent (the
  // receive count is left 0). A device may answer it with fewer system
  // calls; by default it is clear_error.
  virtual bool clear_error_for_data(SerialQueueState* state, bool out_queue) {
    (void)out_queue;
    return clear_error(state);
  }
  // Whether the device counts what waits in its transmit queue. A pty
  // does not (its queue reads 0 however much waits): the count is then
  // not asked for, and the caller may give it a whole block, of which the
  // kernel takes what fits.
  virtual bool counts_output_queue() const { return true; }
  // Puts back the settings last set when something else has changed them
  // since: the program at a pty's other end shares the line's settings and
  // may set its own (sz turns on XON/XOFF and break handling, which also
  // takes the kernel off its fast path for raw bytes). True when the
  // settings are as set. A device whose settings only its owner changes
  // has nothing to do.
  virtual bool keep_settings() { return true; }
  // Never waits: returns bytes moved (0 when none), -1 on refusal.
  virtual int read(void* buffer, uint32_t count) = 0;
  virtual int write(const void* buffer, uint32_t count) = 0;
  virtual bool purge_tx() = 0;
  virtual bool purge_rx() = 0;
  // Closes the device (a device taken over keeps its descriptor unless
  // the caller closes it); false when the close was refused.
  virtual bool close() = 0;
  virtual SerialError last_error() const = 0;
  virtual int descriptor() const = 0;
};

// Opens "\\.\COMn" (mapped as in serial_device_path, with the ini file
// given) or a plain device path: read and write, not shared (a second open,
// from this or another process, gives InUse), never waiting, in raw mode with
// the modem lines ignored for reading (CLOCAL) and kept on close (no HUPCL).
// Returns nullptr and sets *error (when given) if the device cannot be opened.
std::unique_ptr<SerialDevice> open_serial_device(const std::string& name, SerialError* error,
                                                 const std::string& ini_path = "");
// Takes over a device that is already open (a descriptor handed down by the
// parent). Closing it releases the object but leaves the descriptor open, with
// its file status flags as found (the device works non-blocking meanwhile).
std::unique_ptr<SerialDevice> adopt_serial_device(int descriptor, SerialError* error);

// "\\.\COMn" -> the device path: CORVANE_COMn, else [Ports] COMn of the ini
// file given (may be empty), else /dev/ttyS(n-1). Other names pass unchanged.
std::string serial_device_path(const std::string& name, const std::string& ini_path);

// The descriptor a hot open takes over for serial line index `line`
// (CORVANE_HOT_COMn, n = line+1, else CORVANE_HOT_FD); -1 when none is named.
int hot_device_descriptor(int line);

// Seam: tests install a factory that makes their own devices. open() is given
// the device path that serial_device_path made of the name ("/dev/ttyS2" for
// "\\.\COM3" unless the environment or the ini file names another).
class SerialDeviceFactory {
 public:
  virtual ~SerialDeviceFactory() = default;
  virtual std::unique_ptr<SerialDevice> open(const std::string& path, SerialError* error) = 0;
  virtual std::unique_ptr<SerialDevice> adopt(int descriptor, SerialError* error) = 0;
};
void set_serial_device_factory(SerialDeviceFactory* factory);  // nullptr: termios

// A termios device on a descriptor; owns it unless adopted. Ptys report CTS,
// DSR and carrier on, as a local line does.
std::unique_ptr<SerialDevice> make_termios_device(int descriptor, bool owns_descriptor);

}  // namespace corvane::platform
