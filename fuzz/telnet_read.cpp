// Fuzz target: the telnet byte handling of a node's rings. The input is a
// script of what the caller sends (data, 255s, whole, cut and two-byte
// commands), what the host reads and writes, and how far the sender drains
// the transmit ring, on rings placed anywhere and filled up to the last byte.
// Whatever the interleaving, the host reads exactly the caller's data, and
// the caller receives exactly the host's data and whole answers to its
// option requests, in order.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "corvane/linedrv_telnet.h"
#include "fuzz/fuzz_support.h"
#include "linedrv/front/driver_lifecycle.h"
#include "linedrv/line/port_table.h"
#include "linedrv/telnet/telnet_startup.h"
#include "linedrv/telnet/caller_record.h"
#include "linedrv/telnet/modem_ports.h"
#include "linedrv/telnet/node_rings.h"
#include "linedrv/telnet/node_service.h"
#include "linedrv/telnet/ring_access.h"
#include "tests/support/linedrv_seams.h"

namespace {

using namespace corvane::linedrv;
using corvane::fuzz::Reader;

constexpr int kNode = 0;
constexpr uint32_t kSize = kTelnetRingSize;

int no_listener() { return 0; }

struct Run {
  Run() {
    setenv("CORVANE_CONFIG_DIR", config.path().c_str(), 1);
    set_listener_starter(no_listener);
    if (!load_driver() || modem_open_node(kNode) != 1) std::abort();
    // A caller record without threads or socket: the operations lock and
    // signal as they do while a caller is there.
    auto record = std::make_shared<CallerRecord>(node_service(kNode), -1);
    std::lock_guard<std::mutex> lock(node_service(kNode).record_mutex);
    node_service(kNode).record = record;
  }
  corvane::fuzz::QuietBoxes boxes;
  corvane::fuzz::RunDirectory config{"telnet"};
};

// A telnet stream decoded the way the other end reads it: data bytes (255
// 255 is one 255) and three-byte commands; a command cut at the end waits.
struct Decoder {
  std::vector<uint8_t> data;
  std::vector<std::string> commands;
  std::string pending;

  void feed(uint8_t b) {
    pending.push_back(char(b));
    if (uint8_t(pending[0]) != kIac) {
      data.push_back(b);
      pending.clear();
    } else if (pending.size() == 2 && uint8_t(pending[1]) == kIac) {
      data.push_back(kIac);
      pending.clear();
    } else if (pending.size() == 3) {
      commands.push_back(pending);
      pending.clear();
    }
  }
};

// What the node must answer to a caller's command (none for ECHO and
// SUPPRESS-GO-AHEAD; agreement to TRANSMIT-BINARY; refusal of the rest).
bool expected_answer(const std::string& command, std::string* answer) {
  const uint8_t verb = uint8_t(command[1]), option = uint8_t(command[2]);
  if (option == kOptionEcho || option == kOptionSuppressGoAhead) return false;
  const bool asked_to_do = verb == kDo;
  uint8_t reply;
  if (option == kOptionBinary) reply = asked_to_do ? kWill : kDo;
  else reply = asked_to_do ? kWont : kDont;
  *answer = std::string{char(kIac), char(reply), char(option)};
  return true;
}

// One input's world: the two wires and what each side has seen.
struct Session {
  Decoder sent_by_caller;          // the caller's stream as it went into the receive ring
  std::vector<uint8_t> host_read;  // what the host's reads delivered
  std::vector<uint8_t> host_wrote; // data bytes the host's writes took
  Decoder caller_got;              // the transmit ring's bytes as the caller decodes them

  // The receiver: what fits of the caller's bytes goes into the ring.
  void receive(const std::string& bytes) {
    TelnetRing& rx = telnet_node(kNode).rx;
    std::lock_guard<std::mutex> lock(node_service(kNode).rx_lock);
    const uint32_t room = kSize - ring_load(rx.count);
    const uint32_t n = std::min<uint32_t>(room, uint32_t(bytes.size()));
    uint32_t w = ring_load(rx.write_pos);
    for (uint32_t i = 0; i < n; ++i) {
      ring_block(rx)[w] = uint8_t(bytes[i]);
      w = ring_next(w);
      sent_by_caller.feed(uint8_t(bytes[i]));
    }
    ring_store(rx.write_pos, w);
    ring_store(rx.count, ring_load(rx.count) + n);
  }

  // The sender: up to n bytes leave the transmit ring for the caller.
  void send(uint32_t n) {
    TelnetRing& tx = telnet_node(kNode).tx;
    std::lock_guard<std::mutex> lock(node_service(kNode).tx_lock);
    const uint32_t count = ring_load(tx.count);
    n = std::min(n, count);
    uint32_t r = ring_load(tx.read_pos);
    for (uint32_t i = 0; i < n; ++i) {
      caller_got.feed(ring_block(tx)[r]);
      r = ring_next(r);
    }
    ring_store(tx.read_pos, r);
    ring_store(tx.count, count - n);
  }

  void read(int how, int32_t length) {
    std::vector<uint8_t> buffer(size_t(std::max(length, 1)));
    int32_t got = 0;
    switch (how) {
      case 0:
        got = telnet_read(kNode, buffer.data(), length);
        break;
      case 1:
        got = TELNET_READ_BUFFER(kNode, buffer.data(), length);
        break;
      default: {
        const int32_t c = TELNET_READ_CHAR(kNode);
        CORVANE_FUZZ_CHECK(c >= -1 && c <= 255);
        if (c >= 0) buffer[size_t(got++)] = uint8_t(c);
        break;
      }
    }
    CORVANE_FUZZ_CHECK(got >= 0 && got <= std::max(length, 1));
    host_read.insert(host_read.end(), buffer.begin(), buffer.begin() + got);
  }

  void write(const std::string& bytes) {
    const int32_t taken = TELNET_WRITE_BUFFER(kNode, bytes.data(), int32_t(bytes.size()));
    CORVANE_FUZZ_CHECK(taken >= 0 && taken <= int32_t(bytes.size()));
    host_wrote.insert(host_wrote.end(), bytes.begin(), bytes.begin() + taken);
  }

  void check_rings() {
    for (TelnetRing* ring : {&telnet_node(kNode).rx, &telnet_node(kNode).tx}) {
      CORVANE_FUZZ_CHECK(ring_load(ring->count) <= kSize);
      CORVANE_FUZZ_CHECK(ring_load(ring->read_pos) < kSize && ring_load(ring->write_pos) < kSize);
      CORVANE_FUZZ_CHECK((ring_load(ring->read_pos) + ring_load(ring->count)) % kSize ==
                         ring_load(ring->write_pos));
    }
    // The host has read a prefix of the caller's data, in order.
    CORVANE_FUZZ_CHECK(host_read.size() <= sent_by_caller.data.size());
    CORVANE_FUZZ_CHECK(std::equal(host_read.begin(), host_read.end(), sent_by_caller.data.begin()));
    // The caller has got a prefix of the host's data, and no command it
    // cannot read: only whole answers, in the order of the requests (an
    // answer the full transmit ring had no room for is left out).
    CORVANE_FUZZ_CHECK(caller_got.data.size() <= host_wrote.size());
    CORVANE_FUZZ_CHECK(std::equal(caller_got.data.begin(), caller_got.data.end(), host_wrote.begin()));
    std::vector<std::string> answers;
    for (const std::string& c : sent_by_caller.commands) {
      std::string a;
      if (expected_answer(c, &a)) answers.push_back(a);
    }
    size_t next = 0;
    for (const std::string& got : caller_got.commands) {
      while (next < answers.size() && answers[next] != got) ++next;
      CORVANE_FUZZ_CHECK(next < answers.size());
      ++next;
    }
  }

  // At the end everything is read and sent: nothing may be missing.
  void finish() {
    for (int i = 0; i < 8; ++i) {
      send(kSize);
      read(0, int32_t(kSize));
    }
    send(kSize);
    check_rings();
    CORVANE_FUZZ_CHECK(host_read == sent_by_caller.data);
    CORVANE_FUZZ_CHECK(caller_got.data == host_wrote);
    CORVANE_FUZZ_CHECK(caller_got.pending.empty());
  }
};

// Both rings empty at a position, so that the script's bytes wrap the ring.
void place_rings_at(uint32_t position) {
  for (TelnetRing* ring : {&telnet_node(kNode).tx, &telnet_node(kNode).rx}) {
    ring_store(ring->read_pos, position % kSize);
    ring_store(ring->write_pos, position % kSize);
    ring_store(ring->count, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Run* run = new Run;
  (void)run;
  Reader in(data, size);
  empty_node_rings(kNode);
  place_rings_at(in.u16());
  Session s;
  while (!in.done()) {
    const uint8_t op = in.byte();
    switch (op % 8) {
      case 0:  // the caller sends bytes
        s.receive(in.counted());
        break;
      case 1:  // the caller sends a long run of one byte (fills the ring)
        s.receive(std::string(size_t(in.u16() % (2 * kSize)), char(in.byte())));
        break;
      case 2:  // the host reads
        s.read(op >> 3 & 3, int32_t(in.u16() % (kSize + 2)));
        break;
      case 3:  // the host writes
        s.write(in.counted());
        break;
      case 4:  // the host writes a long run (fills the transmit ring)
        s.write(std::string(size_t(in.u16() % (2 * kSize)), char(in.byte())));
        break;
      case 5:  // the sender sends part of the transmit ring
        s.send(in.u16() % (kSize + 1));
        break;
      case 6:  // the sender falls behind: nothing leaves for a while
        break;
      default:  // a read of one byte at a time
        s.read(2, 1);
        break;
    }
    s.check_rings();
  }
  s.finish();
  return 0;
}
