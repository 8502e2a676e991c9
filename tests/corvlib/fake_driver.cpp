// An in-memory driver pair for the interface library's tests: ports wired
// together in one process, or alone with recorded output and scripted input.
#include "tests/corvlib/fake_driver.h"

#include <algorithm>
#include <cstring>

#include "platform/library_loader.h"

namespace corvane::corvlib::testing {
namespace {

constexpr uint32_t kWakeMessage = platform::kMsgUser + 0x177;

uint64_t next_random(uint64_t& s) {
  // Advances the state by three shift-and-xor steps and returns the new state. A zero state would
  // stay zero forever, which is why set_faults replaces a zero seed with 1.
  s ^= s << 13;
  s ^= s >> 7;
  s ^= s << 17;
  return s;
}

// One instantiation per driver, so every entry logs the Driver it belongs to. All members are
// static, so their addresses serve as plain function pointers in the symbol tables below.
template <Driver D>
struct Entries {
  static FakeWorld& w() { return FakeWorld::get(); }

  // Logs the call, then reports whether a test fixed an answer for this driver and entry. It must
  // run before the caller takes the world's mutex: log and answer each lock that non-recursive
  // mutex themselves.
  static bool fixed(const char* entry, int32_t port, int32_t* value) {
    w().log(D, entry, port);
    return w().answer(D, entry, value);
  }

  static int32_t open_port(int32_t port, int32_t) {
    int32_t v;
    if (fixed("DRVCOM_OPENPORT", port, &v)) return v;
    std::lock_guard<std::mutex> lock(w().mutex);
    // Without a fixed answer, a port opens (1) only if a test created it.
    return w().ports.count(port) ? 1 : 0;
  }
  static void close_port(int32_t port) { w().log(D, "DRVCOM_CLOSEPORT", port); }
  static void new_close_port(int32_t port) { w().log(D, "DRVCOM_NEW_CLOSEPORT", port); }
  static int32_t carrier(int32_t port) {
    int32_t v;
    if (fixed("DRVCOM_CARRIER", port, &v)) return v;
    std::lock_guard<std::mutex> lock(w().mutex);
    auto it = w().ports.find(port);
    // A port that was never created reports no carrier.
    return it != w().ports.end() && it->second.carrier ? 1 : 0;
  }
  static int32_t ring(int32_t port) {
    int32_t v;
    return fixed("DRVCOM_RING", port, &v) ? v : 0;
  }
  static int32_t receive_ready(int32_t port) {
    std::lock_guard<std::mutex> lock(w().mutex);
    auto it = w().ports.find(port);
    if (it == w().ports.end()) return 0;
    // Asking clears the pending wake, so the next write_block to this port posts a new message to
    // its owner.
    it->second.wake_pending = false;
    return it->second.rx.empty() ? 0 : 1;
  }
  static int32_t read_char(int32_t port) {
    std::lock_guard<std::mutex> lock(w().mutex);
    auto it = w().ports.find(port);
    // Answers 0 both for an unknown port and for an empty queue.
    if (it == w().ports.end() || it->second.rx.empty()) return 0;
    const uint8_t c = it->second.rx.front();
    it->second.rx.pop_front();
    return c;
  }
  static int32_t read_block(int32_t port, int32_t count, void* buffer) {
    std::lock_guard<std::mutex> lock(w().mutex);
    auto it = w().ports.find(port);
    if (it == w().ports.end() || count <= 0) return 0;
    auto& rx = it->second.rx;
    // Reading also clears the pending wake, like receive_ready.
    it->second.wake_pending = false;
    const size_t n = std::min<size_t>(static_cast<size_t>(count), rx.size());
    std::copy_n(rx.begin(), n, static_cast<uint8_t*>(buffer));
    // Removes only the bytes copied; any rest stays queued for the next read.
    rx.erase(rx.begin(), rx.begin() + static_cast<std::ptrdiff_t>(n));
    return static_cast<int32_t>(n);
  }
  // Expects the caller to hold the mutex. For an unwired port this is the fixed space. For a wired
  // port it is the room left in the peer's queue. With capacity 16384 and 16000 bytes waiting at
  // the peer, it is 384; once the peer holds capacity or more, it is 0.
  static int32_t space_of(FakeEndpoint& e) {
    if (e.peer < 0) return e.space;
    // operator[] creates the peer entry if it does not exist yet.
    auto& peer = w().ports[e.peer];
    return peer.rx.size() >= e.capacity ? 0 : static_cast<int32_t>(e.capacity - peer.rx.size());
  }
  static int32_t write_block(int32_t port, int32_t count, const void* buffer) {
    platform::ThreadId wake = 0;
    int32_t n = 0;
    {
      std::lock_guard<std::mutex> lock(w().mutex);
      auto it = w().ports.find(port);
      if (it == w().ports.end() || count <= 0) return 0;
      FakeEndpoint& e = it->second;
      ++e.write_calls;
      // A negative space counts as 0, so the call then writes nothing and returns 0.
      n = std::min(count, std::max(space_of(e), 0));
      const auto* bytes = static_cast<const uint8_t*>(buffer);
      // An unwired port only records its output. It applies no faults and wakes no one.
      if (e.peer < 0) {
        e.written.insert(e.written.end(), bytes, bytes + n);
        return n;
      }
      if (e.record) e.written.insert(e.written.end(), bytes, bytes + n);
      FakeEndpoint& peer = w().ports[e.peer];
      for (int32_t i = 0; i < n; ++i) {
        uint8_t c = bytes[i];
        // One random draw per byte decides its fate. With drop 1000 and corrupt 2000, draws below
        // 1000 drop the byte and draws from 1000 up to 2999 corrupt it, about 0.3% in all.
        if (e.drop_per_million || e.corrupt_per_million) {
          const uint32_t r = static_cast<uint32_t>(next_random(e.rng) % 1000000);
          if (r < e.drop_per_million) {
            ++e.dropped;
            continue;
          }
          if (r < e.drop_per_million + e.corrupt_per_million) {
            // The xor value is between 1 and 255 and never 0, so a corrupted byte always differs
            // from the original.
            c = static_cast<uint8_t>(c ^ (1 + next_random(e.rng) % 255));
            ++e.corrupted;
          }
        }
        // Dropped bytes still count in the returned n: the writer sees them as sent.
        peer.rx.push_back(c);
      }
      // Only one wake is posted per unread batch. wake_pending stays set until the receiver calls
      // receive_ready or read_block.
      if (peer.owner && !peer.wake_pending) {
        peer.wake_pending = true;
        wake = peer.owner;
      }
    }
    // Posted after the lock is released, so the mutex is not held while the message is posted.
    if (wake) platform::post_thread_message(wake, kWakeMessage, 0, 0);
    // Reaches here only for a wired port. The unwired case returned earlier, inside the lock.
    return n;
  }
  static int32_t transmit_bytes(int32_t port) {
    int32_t v;
    // A fixed answer overrides the computed space.
    if (fixed("TRANSMIT_BYTES_AVAILABLE", port, &v)) return v;
    std::lock_guard<std::mutex> lock(w().mutex);
    auto it = w().ports.find(port);
    return it == w().ports.end() ? 0 : space_of(it->second);
  }
  // The first two arguments are ignored; assigning simply opens the port.
  static int32_t assign(int32_t, int32_t, int32_t port, int32_t baud) { return open_port(port, baud); }

  // Multi-file entries (LINEDRV) record their call and text.
  static void files(const char* entry, int32_t port, const char* text) {
    w().log(D, entry, port);
    std::lock_guard<std::mutex> lock(w().mutex);
    // A null text is stored as an empty string, so text_log keeps one entry per call.
    w().text_log.push_back(text ? text : "");
  }
  static void send_files(int32_t port, int32_t, const char* list, void*) { files("DRVCOM_SEND_FILES", port, list); }
  static void receive_files(int32_t port, int32_t, const char* list, void*) {
    files("DRVCOM_RECEIVE_FILES", port, list);
  }
  static int32_t counted(const char* entry, int32_t port) {
    int32_t v;
    // Without a fixed answer these entries report 0.
    return fixed(entry, port, &v) ? v : 0;
  }
  static int32_t num_files(int32_t port) { return counted("DRVCOM_NUM_FILES_SENT", port); }
  static int32_t num_bytes(int32_t port) { return counted("DRVCOM_NUM_BYTES_SENT", port); }
  static int32_t cps(int32_t port) { return counted("DRVCOM_CPS", port); }
  static int32_t abort_transfer(int32_t port) { return counted("DRVCOM_ABORT_TRANSFER", port); }
  static void set_hwnd(int32_t port, void*) { w().log(D, "DRVCOM_SET_HWND", port); }
  static void set_log_file(int32_t port, const char*) { w().log(D, "DRVCOM_SETLOGFILE", port); }

  // NETDRV's handshake entries.
  static void set_ip_address(const char* text) { files("DRVCOM_SETIPADDRESS", 0, text); }
  static int32_t request_local_connect(int32_t port) { return counted("REQUEST_LOCAL_CONNECT", port); }
  static int32_t has_accepted(int32_t port) { return counted("HAS_MARLOW_ACCEPTED", port); }
  static int32_t local_request(int32_t port) { return counted("MARLOW_LOCAL_REQUEST", port); }
  static int32_t network_on(int32_t port) { return counted("DRVCOM_NETWORK_ON", port); }
  static int32_t network_off(int32_t port) { return counted("DRVCOM_NETWORK_OFF", port); }
  static void ready(int32_t port) { w().log(D, "MARLOW_READY", port); }
  static void busy(int32_t port) { w().log(D, "MARLOW_BUSY", port); }
  static void clear_values(int32_t port) { w().log(D, "CLEAR_VALUES", port); }
  static void shutdown_node(int32_t port) { w().log(D, "DRVCOM_SHUTDOWNNODE", port); }
  // Returns 0 and takes no arguments, whatever signature the looking-up code casts it to.
  static int32_t presence_only() { return 0; }
};

// Holds the entries both fake drivers share. It returns null for any other name, so each driver's
// lookup falls through to its own table.
template <Driver D>
void* common_symbol(const char* name) {
  using E = Entries<D>;
  // Rebuilt on each lookup; the table maps entry names to the Entries<D> function addresses.
  const std::map<std::string, void*> table = {
      {"DRVCOM_OPENPORT", reinterpret_cast<void*>(&E::open_port)},
      {"DRVCOM_CLOSEPORT", reinterpret_cast<void*>(&E::close_port)},
      {"DRVCOM_NEW_CLOSEPORT", reinterpret_cast<void*>(&E::new_close_port)},
      {"DRVCOM_CARRIER", reinterpret_cast<void*>(&E::carrier)},
      {"DRVCOM_RING", reinterpret_cast<void*>(&E::ring)},
      {"DRVCOM_RECEIVE_READY", reinterpret_cast<void*>(&E::receive_ready)},
      {"DRVCOM_READCHAR", reinterpret_cast<void*>(&E::read_char)},
      {"DRVCOM_READBLOCK", reinterpret_cast<void*>(&E::read_block)},
      {"DRVCOM_WRITEBLOCK", reinterpret_cast<void*>(&E::write_block)},
      {"TRANSMIT_BYTES_AVAILABLE", reinterpret_cast<void*>(&E::transmit_bytes)},
      {"DRVCOM_ASSIGN", reinterpret_cast<void*>(&E::assign)},
      {"DRVCOM_SHUTDOWNNODE", reinterpret_cast<void*>(&E::shutdown_node)},
  };
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

}  // namespace

// Resolves shared entries first, then the network handshake entries. Unknown names yield null.
void* fake_netdrv_symbol(const char* name) {
  using E = Entries<Driver::Net>;
  if (void* p = common_symbol<Driver::Net>(name)) return p;
  const std::map<std::string, void*> table = {
      {"DRVCOM_SETIPADDRESS", reinterpret_cast<void*>(&E::set_ip_address)},
      {"REQUEST_LOCAL_CONNECT", reinterpret_cast<void*>(&E::request_local_connect)},
      {"HAS_MARLOW_ACCEPTED", reinterpret_cast<void*>(&E::has_accepted)},
      {"CLEAR_VALUES", reinterpret_cast<void*>(&E::clear_values)},
      {"MARLOW_LOCAL_REQUEST", reinterpret_cast<void*>(&E::local_request)},
      {"MARLOW_BUSY", reinterpret_cast<void*>(&E::busy)},
      {"MARLOW_READY", reinterpret_cast<void*>(&E::ready)},
      {"DRVCOM_NETWORK_ON", reinterpret_cast<void*>(&E::network_on)},
      {"DRVCOM_NETWORK_OFF", reinterpret_cast<void*>(&E::network_off)},
  };
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

// Resolves shared entries, then the file-transfer entries, then names that only need to exist. All
// of the last group resolve to presence_only.
void* fake_linedrv_symbol(const char* name) {
  using E = Entries<Driver::Line>;
  if (void* p = common_symbol<Driver::Line>(name)) return p;
  const std::map<std::string, void*> table = {
      {"DRVCOM_RECEIVE_FILES", reinterpret_cast<void*>(&E::receive_files)},
      {"DRVCOM_SEND_FILES", reinterpret_cast<void*>(&E::send_files)},
      {"DRVCOM_NUM_FILES_SENT", reinterpret_cast<void*>(&E::num_files)},
      {"DRVCOM_NUM_BYTES_SENT", reinterpret_cast<void*>(&E::num_bytes)},
      {"DRVCOM_ABORT_TRANSFER", reinterpret_cast<void*>(&E::abort_transfer)},
      {"DRVCOM_SET_HWND", reinterpret_cast<void*>(&E::set_hwnd)},
      {"DRVCOM_CPS", reinterpret_cast<void*>(&E::cps)},
      {"DRVCOM_SETLOGFILE", reinterpret_cast<void*>(&E::set_log_file)},
  };
  auto it = table.find(name);
  if (it != table.end()) return it->second;
  // Entries the library only looks for.
  static const char* const kPresenceOnly[] = {
      "DRVCOM_STARTAPP", "DRVCOM_SETHANDLE", "DRVCOM_DONE", "DRVCOM_ISNT",
      "DRVCOM_OPENPORTHOT", "DRVCOM_CLOSEPORTHOT", "SIZEOF_PORT", "SIZEOF_WINDATA",
      "DRVCOM_LAST_FILE_SUCCESS", "DRVCOM_WINEXEC"};
  for (const char* n : kPresenceOnly)
    if (std::strcmp(n, name) == 0) return reinterpret_cast<void*>(&E::presence_only);
  return nullptr;
}

FakeWorld& FakeWorld::get() {
  // A single world per process, shared by both drivers and by every test; reset is what separates
  // tests.
  static FakeWorld world;
  return world;
}

void FakeWorld::reset() {
  static std::once_flag registered;
  // Registration happens once per process, however many tests call reset.
  std::call_once(registered, [] {
    platform::register_builtin_library("NETDRV.DLL", &fake_netdrv_symbol);
    platform::register_builtin_library("LINEDRV.DLL", &fake_linedrv_symbol);
  });
  std::lock_guard<std::mutex> lock(mutex);
  // Clearing ports drops every endpoint with its queues, wiring, owners and fault settings. The
  // next use through operator[] recreates it with the header's defaults.
  ports.clear();
  call_log.clear();
  text_log.clear();
  answers.clear();
  logging = true;
}

void FakeWorld::add_port(int32_t port) {
  std::lock_guard<std::mutex> lock(mutex);
  // Creates the port with default settings; an existing port is left unchanged.
  ports[port];
}

// Wiring is symmetric, and it creates either port if missing.
void FakeWorld::wire(int32_t a, int32_t b) {
  std::lock_guard<std::mutex> lock(mutex);
  ports[a].peer = b;
  ports[b].peer = a;
}

void FakeWorld::set_owner(int32_t port, platform::ThreadId thread) {
  std::lock_guard<std::mutex> lock(mutex);
  ports[port].owner = thread;
}

void FakeWorld::set_carrier(int32_t port, bool on) {
  std::lock_guard<std::mutex> lock(mutex);
  ports[port].carrier = on;
}

void FakeWorld::set_space(int32_t port, int32_t space) {
  std::lock_guard<std::mutex> lock(mutex);
  ports[port].space = space;
}

void FakeWorld::set_record(int32_t port, bool on) {
  std::lock_guard<std::mutex> lock(mutex);
  ports[port].record = on;
}

void FakeWorld::set_faults(int32_t port, uint32_t drop, uint32_t corrupt, uint64_t seed) {
  std::lock_guard<std::mutex> lock(mutex);
  FakeEndpoint& e = ports[port];
  e.drop_per_million = drop;
  e.corrupt_per_million = corrupt;
  // A zero seed becomes 1, since the generator cannot leave a zero state.
  e.rng = seed ? seed : 1;
}

// Appends to the port's queue without waking its owner.
void FakeWorld::inject(int32_t port, const std::vector<uint8_t>& bytes) {
  std::lock_guard<std::mutex> lock(mutex);
  auto& rx = ports[port].rx;
  rx.insert(rx.end(), bytes.begin(), bytes.end());
}

std::vector<uint8_t> FakeWorld::written(int32_t port) {
  std::lock_guard<std::mutex> lock(mutex);
  return ports[port].written;
}

// Returns the recorded output and leaves the record empty, so later checks see only newer writes.
std::vector<uint8_t> FakeWorld::take_written(int32_t port) {
  std::lock_guard<std::mutex> lock(mutex);
  std::vector<uint8_t> out;
  out.swap(ports[port].written);
  return out;
}

int FakeWorld::write_calls(int32_t port) {
  std::lock_guard<std::mutex> lock(mutex);
  return ports[port].write_calls;
}

// The sum of bytes dropped and bytes corrupted by this port's writes.
uint64_t FakeWorld::faults(int32_t port) {
  std::lock_guard<std::mutex> lock(mutex);
  return ports[port].dropped + ports[port].corrupted;
}

void FakeWorld::set_answer(Driver d, const std::string& entry, int32_t value) {
  std::lock_guard<std::mutex> lock(mutex);
  // Keyed on driver and entry; setting the same pair again replaces the value.
  answers[{static_cast<int>(d), entry}] = value;
}

bool FakeWorld::answer(Driver d, const std::string& entry, int32_t* value) {
  std::lock_guard<std::mutex> lock(mutex);
  auto it = answers.find({static_cast<int>(d), entry});
  if (it == answers.end()) return false;
  *value = it->second;
  return true;
}

void FakeWorld::log(Driver d, const char* entry, int32_t port) {
  std::lock_guard<std::mutex> lock(mutex);
  // With logging off, calls are silently not recorded.
  if (logging) call_log.push_back({d, entry, port});
}

void FakeWorld::set_logging(bool on) {
  std::lock_guard<std::mutex> lock(mutex);
  logging = on;
}

std::vector<FakeCall> FakeWorld::calls() {
  std::lock_guard<std::mutex> lock(mutex);
  return call_log;
}

void FakeWorld::clear_calls() {
  std::lock_guard<std::mutex> lock(mutex);
  call_log.clear();
}

std::vector<std::string> FakeWorld::texts() {
  std::lock_guard<std::mutex> lock(mutex);
  return text_log;
}

}  // namespace corvane::corvlib::testing
