// An in-memory driver pair for the interface library's tests: ports wired
// together in one process (with a relay that can drop or corrupt bytes), or
// ports alone whose output is recorded and whose input a test scripts.
// Registered with the platform as the built-in "NETDRV.DLL" and
// "LINEDRV.DLL", so that the library binds it the way it binds real drivers.
#pragma once
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "platform/message_loop.h"

namespace corvane::corvlib::testing {

enum class Driver { Line, Net };

struct FakeEndpoint {
  std::deque<uint8_t> rx;          // waiting to be read by this port
  std::vector<uint8_t> written;    // what this port wrote (ports without a peer)
  int32_t peer = -1;               // the port that receives this port's writes
  bool carrier = true;
  int32_t space = 4999;            // transmit space of a port without a peer
  size_t capacity = 16384;         // the peer's receive room for a wired port
  platform::ThreadId owner = 0;    // woken with a message when bytes arrive
  bool wake_pending = false;
  int write_calls = 0;
  bool record = false;             // a wired port also keeps what it wrote
  // Relay faults, per byte written by this port: drop, then corrupt.
  uint32_t drop_per_million = 0;
  uint32_t corrupt_per_million = 0;
  uint64_t rng = 0x9E3779B97F4A7C15ull;
  uint64_t dropped = 0, corrupted = 0;
};

// One driver call, for tests that check which driver was asked.
struct FakeCall {
  Driver driver;
  std::string entry;
  int32_t port;
};

class FakeWorld {
 public:
  static FakeWorld& get();
  // Registers the built-in drivers (once) and forgets every port and call.
  void reset();

  void add_port(int32_t port);
  void wire(int32_t a, int32_t b);
  void set_owner(int32_t port, platform::ThreadId thread);
  void set_carrier(int32_t port, bool on);
  void set_space(int32_t port, int32_t space);
  void set_record(int32_t port, bool on);
  void set_faults(int32_t port, uint32_t drop_per_million, uint32_t corrupt_per_million,
                  uint64_t seed);
  void inject(int32_t port, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> written(int32_t port);
  std::vector<uint8_t> take_written(int32_t port);
  int write_calls(int32_t port);
  uint64_t faults(int32_t port);

  // A fixed answer for an entry ("DRVCOM_CARRIER" -> 129) instead of the fake's own.
  void set_answer(Driver d, const std::string& entry, int32_t value);
  bool answer(Driver d, const std::string& entry, int32_t* value);
  std::vector<FakeCall> calls();
  void clear_calls();
  std::vector<std::string> texts();  // texts handed to the drivers
  // Busy tests (transfers) turn the call log off.
  void set_logging(bool on);

  // Used by the fake entries.
  std::mutex mutex;
  std::map<int32_t, FakeEndpoint> ports;
  std::vector<FakeCall> call_log;
  std::vector<std::string> text_log;
  std::map<std::pair<int, std::string>, int32_t> answers;
  bool logging = true;
  void log(Driver d, const char* entry, int32_t port);
};

// Entry lookups of the two fake drivers (also usable without the loader).
void* fake_netdrv_symbol(const char* name);
void* fake_linedrv_symbol(const char* name);

}  // namespace corvane::corvlib::testing
