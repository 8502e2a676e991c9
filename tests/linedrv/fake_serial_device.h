// A scripted serial device for the tests: modem lines, line errors, queues
// and every settings change are visible to the test, and it can vanish.
#pragma once
#include <algorithm>
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "platform/serial_device.h"

namespace corvane::linedrv::testing {

using platform::SerialError;
using platform::SerialQueueState;
using platform::SerialSettings;
using platform::SerialTimeouts;

// What the line looks like from outside; outlives the device object.
struct FakeLine {
  std::string path;
  int descriptor = -1;
  // True only for lines made by `adopt`, which have no path.
  bool adopted = false;

  // Set by `setup_queues`. The fake uses these only to record the sizes asked for.
  uint32_t rx_queue_size = 0, tx_queue_size = 0;
  // Reported by `get_event_mask` until `set_event_mask` replaces it.
  uint32_t event_mask = 0x1FF;
  SerialSettings settings;
  std::vector<SerialSettings> applied;  // every set_settings
  // Starting values that `get_timeouts` returns until `set_timeouts` stores new ones.
  SerialTimeouts timeouts{1, 2, 3, 4, 5};
  // Appended in call order by `set_dtr`, `set_rts`, `set_break` and `close`, so a test can compare
  // the exact sequence.
  std::vector<std::string> calls;       // "dtr 1", "rts 0", "break 1", "close", ...

  // Kept in step by the setters. `set_settings` also updates `dtr` and `rts` unless their control
  // is handshake.
  bool dtr = false, rts = false, in_break = false;
  // A fresh line reports CTS, DSR and carrier, so a newly opened port answers carrier with 1.
  uint32_t modem_bits = platform::kModemCts | platform::kModemDsr | platform::kModemCarrier;
  // `clear_error` reports these once and then resets them to 0.
  uint32_t pending_errors = 0;

  std::deque<uint8_t> input;    // received, waiting to be read
  std::vector<uint8_t> output;  // everything the device took
  // When false, each write adds its count to `out_queue`, which `clear_error` then reports. When
  // true, the reported queue is always 0.
  bool drains = true;           // false: written bytes stay queued
  uint32_t out_queue = 0;
  // Caps what one write accepts; the default of 0xFFFFFFFF never caps a `uint32_t` count.
  uint32_t write_limit = 0xFFFFFFFF;  // most bytes one write takes

  int reads = 0, writes = 0, queries = 0, purges = 0;
  bool closed = false;
  // Makes every call but `close` fail with `NoHardware`, and makes `close` return false.
  bool vanished = false;        // unplugged: every call refused
  // When set, `set_settings` fails with `settings_error` before any rate check.
  bool refuse_settings = false;
  SerialError settings_error = SerialError::Other;
  // Copied from the factory when the line is opened, so changing the factory's set later does not
  // affect lines already open.
  std::set<uint32_t> refused_rates;  // rates (or rate codes) the device cannot make

  void receive(const std::string& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
  void receive(const std::vector<uint8_t>& bytes) { input.insert(input.end(), bytes.begin(), bytes.end()); }
  std::string written() const { return std::string(output.begin(), output.end()); }
  int count_calls(const std::string& call) const {
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }
};

// A `SerialDevice` whose state lives in a shared `FakeLine`, so the test can still read the line
// after the driver drops the device. Each call except `close`, `last_error` and `descriptor` first
// goes through `refused()`.
class FakeDevice : public platform::SerialDevice {
 public:
  explicit FakeDevice(std::shared_ptr<FakeLine> line) : line_(std::move(line)) {}

  bool setup_queues(uint32_t rx, uint32_t tx) override {
    if (refused()) return false;
    line_->rx_queue_size = rx;
    line_->tx_queue_size = tx;
    return true;
  }
  bool get_event_mask(uint32_t* mask) override {
    if (refused()) return false;
    *mask = line_->event_mask;
    return true;
  }
  bool set_event_mask(uint32_t mask) override {
    if (refused()) return false;
    line_->event_mask = mask;
    return true;
  }
  bool get_settings(SerialSettings* s) override {
    if (refused()) return false;
    *s = line_->settings;
    return true;
  }
  // Checks vanished or closed, then `refuse_settings`, then the rate. Only a fully accepted change
  // is stored and appended to `applied`.
  bool set_settings(const SerialSettings& s) override {
    if (refused()) return false;
    if (line_->refuse_settings) {
      error_ = line_->settings_error;
      return false;
    }
    if (line_->refused_rates.count(s.baud_rate) != 0) {
      error_ = SerialError::BadBaud;
      return false;
    }
    line_->settings = s;
    line_->applied.push_back(s);
    // Mirrors DTR and RTS as a real port would. Handshake control leaves the current level alone
    // because the hardware drives it.
    if (s.dtr_control != platform::kControlHandshake) line_->dtr = s.dtr_control == platform::kControlEnable;
    if (s.rts_control != platform::kControlHandshake) line_->rts = s.rts_control == platform::kControlEnable;
    return true;
  }
  bool get_timeouts(SerialTimeouts* t) override {
    if (refused()) return false;
    *t = line_->timeouts;
    return true;
  }
  bool set_timeouts(const SerialTimeouts& t) override {
    if (refused()) return false;
    line_->timeouts = t;
    return true;
  }
  bool set_dtr(bool on) override { return record("dtr", on, &line_->dtr); }
  bool set_rts(bool on) override { return record("rts", on, &line_->rts); }
  bool set_break(bool on) override { return record("break", on, &line_->in_break); }
  bool modem_status(uint32_t* bits) override {
    if (refused()) return false;
    *bits = line_->modem_bits;
    return true;
  }
  // Counts a query, hands over the pending errors and clears them. It reports the input size, and
  // an output queue of 0 when draining or else `out_queue`.
  bool clear_error(SerialQueueState* state) override {
    if (refused()) return false;
    ++line_->queries;
    state->errors = line_->pending_errors;
    line_->pending_errors = 0;
    state->in_queue = static_cast<uint32_t>(line_->input.size());
    state->out_queue = line_->drains ? 0 : line_->out_queue;
    return true;
  }
  // Moves at most `count` bytes from the front of `input`. For example, 10 requested with 4
  // waiting returns 4 and leaves `input` empty.
  int read(void* buffer, uint32_t count) override {
    if (refused()) return -1;
    ++line_->reads;
    uint32_t n = std::min<uint32_t>(count, static_cast<uint32_t>(line_->input.size()));
    auto* out = static_cast<uint8_t*>(buffer);
    for (uint32_t i = 0; i < n; ++i) {
      out[i] = line_->input.front();
      line_->input.pop_front();
    }
    return static_cast<int>(n);
  }
  // Takes the smaller of `count` and `write_limit`, appends that many bytes to `output` and, when
  // not draining, grows `out_queue` by the same amount.
  int write(const void* buffer, uint32_t count) override {
    if (refused()) return -1;
    ++line_->writes;
    uint32_t n = std::min(count, line_->write_limit);
    auto* in = static_cast<const uint8_t*>(buffer);
    line_->output.insert(line_->output.end(), in, in + n);
    if (!line_->drains) line_->out_queue += n;
    return static_cast<int>(n);
  }
  bool purge_tx() override {
    if (refused()) return false;
    ++line_->purges;
    line_->out_queue = 0;
    return true;
  }
  bool purge_rx() override {
    if (refused()) return false;
    line_->input.clear();
    return true;
  }
  // Not gated by `refused()`: it always records "close" and marks the line closed, then returns
  // false if the device had vanished.
  bool close() override {
    line_->calls.push_back("close");
    line_->closed = true;
    return !line_->vanished;
  }
  SerialError last_error() const override { return error_; }
  int descriptor() const override { return line_->descriptor; }

 private:
  // A closed line also refuses, so any call after `close` fails with `NoHardware`, just as an
  // unplugged device does.
  bool refused() {
    if (line_->vanished || line_->closed) {
      error_ = SerialError::NoHardware;
      return true;
    }
    return false;
  }
  bool record(const char* what, bool on, bool* state) {
    if (refused()) return false;
    line_->calls.push_back(std::string(what) + (on ? " 1" : " 0"));
    *state = on;
    return true;
  }

  std::shared_ptr<FakeLine> line_;
  SerialError error_ = SerialError::None;
};

// Makes fake devices; a path can be made to refuse with an error class.
class FakeFactory : public platform::SerialDeviceFactory {
 public:
  // A path listed in `refusals` returns null with that error, if an error pointer was given.
  // Otherwise each open makes a new line that replaces `lines[path]`, while `opened` keeps every
  // line ever opened.
  std::unique_ptr<platform::SerialDevice> open(const std::string& path, SerialError* error) override {
    auto refusal = refusals.find(path);
    if (refusal != refusals.end()) {
      if (error) *error = refusal->second;
      return nullptr;
    }
    auto line = std::make_shared<FakeLine>();
    line->path = path;
    line->refused_rates = refused_rates;
    lines[path] = line;
    opened.push_back(line);
    return std::make_unique<FakeDevice>(line);
  }
  // Never refuses. The adopted line starts with DTR and RTS up and is not put in `lines`, so
  // `line(path)` never finds it.
  std::unique_ptr<platform::SerialDevice> adopt(int descriptor, SerialError* error) override {
    auto line = std::make_shared<FakeLine>();
    line->descriptor = descriptor;
    line->adopted = true;
    line->dtr = line->rts = true;  // the parent left the line up
    adopted.push_back(line);
    return std::make_unique<FakeDevice>(line);
  }

  std::shared_ptr<FakeLine> line(const std::string& path) {
    auto it = lines.find(path);
    return it == lines.end() ? nullptr : it->second;
  }

  std::map<std::string, SerialError> refusals;
  std::set<uint32_t> refused_rates;  // given to every device opened
  std::map<std::string, std::shared_ptr<FakeLine>> lines;  // last opened per path
  std::vector<std::shared_ptr<FakeLine>> opened;
  std::vector<std::shared_ptr<FakeLine>> adopted;
};

// Installs a factory for the life of the object.
class ScopedFactory {
 public:
  // Installs the factory for this object's lifetime. The `factory` member is already built when
  // the constructor body runs, and the destructor removes it before the member is destroyed.
  ScopedFactory() { platform::set_serial_device_factory(&factory); }
  ~ScopedFactory() { platform::set_serial_device_factory(nullptr); }
  FakeFactory factory;
};

}  // namespace corvane::linedrv::testing
