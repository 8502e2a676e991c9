// Fuzz target: the link driver's connection handshake and the reads behind
// it. The input is a script of handshake calls (with any port number and
// any address text a user could type), data moved both ways, socket
// events dispatched, plain TCP callers that connect, send anything, close
// or reset, and time passing. Connections stay on this machine: every
// address text starts with 127.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/netdrv.h"
#include "fuzz/fuzz_support.h"
#include "netdrv/link_state.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "tests/netdrv/netdrv_support.h"

namespace {

using namespace corvane::netdrv;
using corvane::fuzz::Reader;
namespace platform = corvane::platform;

// At most this many plain TCP callers are open at once; case 15 adds no more past it.
constexpr int kMostCallers = 4;

// Built once per process: it picks a free TCP port and writes a LOCALTCP.INI naming that port into
// each of two run directories, one with Chameleon=NO and one with Chameleon=YES, then installs the
// manual clock so driver time moves only when an input advances it.
struct Run {
  Run() {
    port = testing::free_tcp_port();
    // Every caller connects to this port, so a run without one cannot go on.
    if (port == 0) std::abort();
    for (int i = 0; i < 2; ++i) {
      std::ofstream ini(places[i].file("LOCALTCP.INI"));
      ini << "[Common]\r\nPort=" << port << "\r\nChameleon=" << (i ? "YES" : "NO") << "\r\n";
    }
    platform::set_clock(&clock);
  }
  corvane::fuzz::QuietBoxes boxes;
  corvane::fuzz::RunDirectory places[2] = {corvane::fuzz::RunDirectory{"netdrv"},
                                           corvane::fuzz::RunDirectory{"netdrv-chameleon"}};
  platform::ManualClock clock;
  uint16_t port = 0;
};

// Port numbers worth trying: every kind of slot, the edges between them and
// the ends of the range; any other number comes from the input.
int32_t port_number(Reader& in) {
  // Twenty numbers; a pick byte below 20 takes one (pick 4 gives 100), and any other pick byte
  // reads four more bytes, low byte first, as the number (01 00 00 00 gives 1).
  static const int32_t kPorts[] = {0,   1,   98,  99,  100, 255, 256, 511, 512, 513,
                                   600, 611, 612, 767, 768, 867, -1,  INT_MIN, INT_MAX, 1023};
  const uint8_t pick = in.byte();
  if (pick < sizeof kPorts / sizeof kPorts[0]) return kPorts[pick];
  return int32_t(in.u32());
}

// An address text a user might type, kept on this machine.
std::string address_text(Reader& in) {
  const uint8_t kind = in.byte();
  // One kind byte in four gives "localhost"; otherwise each counted byte becomes a digit or, when
  // its value mod 11 is 10, a dot, so bytes 13 and 21 append "2." and texts such as "127.." can
  // result.
  if (kind % 4 == 0) return "localhost";
  std::string text = "127.";
  for (char c : in.counted()) text.push_back(uint8_t(c) % 11 == 10 ? '.' : char('0' + uint8_t(c) % 11));
  return text;
}

int connect_caller(uint16_t port) {
  // The socket does not block, so connect returns at once and its outcome is left to later pumps;
  // -1 comes back when no socket could be made and is kept as a caller all the same.
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  (void)::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  return s;
}

// Dispatches what waits; with wait_ms, first gives the kernel that long
// (real time) to deliver socket readiness.
void pump(int wait_ms) {
  // Waits in real time on the message loop's wake descriptor; the manual clock does not move here.
  if (wait_ms > 0) {
    pollfd p{platform::wake_descriptor(), POLLIN, 0};
    ::poll(&p, 1, wait_ms);
  }
  platform::Message m;
  // Dispatches at most 256 messages per pump.
  for (int i = 0; i < 256 && platform::peek_message(&m, true); ++i) platform::dispatch_message(m);
}

// The driver's rules after every operation: the pending port is none or a network slot, the
// address text ends in a NUL, counts are not negative, the busy and leaving lists stay within
// their limits, and the listener status is a TCP port number, one of the three named codes, or
// -10000 and below.
void check_state() {
  const NetState& st = state();
  CORVANE_FUZZ_CHECK(st.pending_port == kNoPort ||
                     (st.pending_port >= kFirstNetworkSlot && st.pending_port < kSlotCount));
  CORVANE_FUZZ_CHECK(st.address[kAddressTextSize - 1] == '\0');
  for (const Slot& s : st.slots) {
    CORVANE_FUZZ_CHECK(s.transmit.count >= 0 && s.receive.count >= 0);
  }
  CORVANE_FUZZ_CHECK(st.busy.size() <= kMostBusyCallers);
  CORVANE_FUZZ_CHECK(st.leaving.size() <= kMostLeavingCallers);
  for (const LeavingCaller& c : st.leaving)  // handed over: no slot owns it
    for (const Slot& s : st.slots) CORVANE_FUZZ_CHECK(s.socket != c.socket);
  const int32_t listening = NETWORK_LISTENER_STATUS();
  CORVANE_FUZZ_CHECK((listening > 0 && listening <= 65535) || listening == NETWORK_LISTENER_NOT_LISTENING ||
                     listening == NETWORK_LISTENER_BAD_SETTING || listening == NETWORK_LISTENER_CANNOT_START ||
                     listening <= -10000);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Run* run = new Run;
  Reader in(data, size);
  // The first byte's low bit picks the directory, and so whether the driver reads Chameleon=NO or
  // YES.
  setenv("CORVANE_CONFIG_DIR", run->places[in.byte() & 1].path().c_str(), 1);
  // Each input starts from a reset driver; the Run and its directories stay.
  testing::fresh_driver();
  std::vector<int> callers;
  // Read counts are at most 5999, so reads into this buffer stay inside it.
  std::vector<char> buffer(6000);

  while (!in.done()) {
    const uint8_t op = in.byte();
    // Op values 19, 39 and so on fall to the default and advance the clock; bit 7 of the op also
    // picks variants in cases 10 and 17.
    switch (op % 20) {
      case 0: {
        const uint8_t kind = in.byte() % 4;
        if (kind == 0) DRVCOM_SETIPADDRESS(nullptr);
        else if (kind == 1) DRVCOM_SETIPADDRESS("");
        else if (kind == 2) DRVCOM_SETIPADDRESS(address_text(in).c_str());
        else DRVCOM_SETIPADDRESS(("127.0.0.1" + std::string(in.byte(), '0')).c_str());  // past the 79
        break;
      }
      case 1: {
        const int32_t r = REQUEST_LOCAL_CONNECT(port_number(in));
        CORVANE_FUZZ_CHECK(r == 99 || r == -1);
        break;
      }
      case 2: {
        const int32_t r = HAS_MARLOW_ACCEPTED(port_number(in));
        CORVANE_FUZZ_CHECK(r == 0 || r == 1);
        break;
      }
      case 3: {
        const int32_t r = DRVCOM_NETWORK_ON(port_number(in));
        CORVANE_FUZZ_CHECK(r == 0 || r == 1);
        break;
      }
      case 4: {
        const int32_t r = DRVCOM_NETWORK_OFF(port_number(in));
        CORVANE_FUZZ_CHECK(r == 0 || r == 1);
        break;
      }
      case 5:
        MARLOW_READY(port_number(in));
        break;
      case 6:
        MARLOW_BUSY(port_number(in));
        break;
      case 7: {
        const int32_t r = MARLOW_LOCAL_REQUEST(port_number(in));
        CORVANE_FUZZ_CHECK(r == 0 || r == 1);
        break;
      }
      case 8:
        CLEAR_VALUES(port_number(in));
        break;
      case 9:
        DRVCOM_SHUTDOWNNODE(port_number(in));
        break;
      case 10:
        if (op & 0x80) DRVCOM_NEW_CLOSEPORT(port_number(in));
        else DRVCOM_CLOSEPORT(port_number(in));
        break;
      case 11: {
        const int32_t port = port_number(in);
        const std::string bytes = in.counted();
        const int32_t n = DRVCOM_WRITEBLOCK(port, int32_t(bytes.size()), bytes.data());
        CORVANE_FUZZ_CHECK(n >= 0 && n <= int32_t(bytes.size()));
        break;
      }
      case 12: {
        const int32_t port = port_number(in);
        // The count is 0 to 5999, within the 6000-byte buffer.
        const int32_t count = int32_t(in.u16() % 6000);
        const int32_t n = DRVCOM_READBLOCK(port, count, buffer.data());
        CORVANE_FUZZ_CHECK(n >= 0 && n <= count);
        break;
      }
      case 13: {
        const int32_t port = port_number(in);
        const int32_t c = DRVCOM_READCHAR(port);
        CORVANE_FUZZ_CHECK(c >= 0 && c <= 255);
        const int32_t ready = DRVCOM_RECEIVE_READY(port);
        CORVANE_FUZZ_CHECK(ready == 0 || ready == 1);
        const int32_t carrier = DRVCOM_CARRIER(port);
        CORVANE_FUZZ_CHECK(carrier == 0 || carrier == 1);
        const int32_t room = TRANSMIT_BYTES_AVAILABLE(port);
        CORVANE_FUZZ_CHECK(room >= 0 && room <= 5000);
        CORVANE_FUZZ_CHECK(DRVCOM_RING(port) == 0);
        break;
      }
      case 14:
        pump(in.byte() % 3);
        break;
      case 15:
        if (callers.size() < kMostCallers) callers.push_back(connect_caller(run->port));
        break;
      case 16:
        if (!callers.empty()) {
          const std::string bytes = in.counted();
          (void)!::send(callers[in.byte() % callers.size()], bytes.data(), bytes.size(), MSG_NOSIGNAL);
        }
        break;
      case 17:
        if (!callers.empty()) {
          const size_t k = in.byte() % callers.size();
          // Bit 7 of the op chooses an abrupt reset over an orderly close; either way the caller
          // leaves the list, so later picks index only open ones.
          if (op & 0x80) testing::raw_reset(callers[k]);
          else ::close(callers[k]);
          callers.erase(callers.begin() + long(k));
        }
        break;
      case 18:
        // Drains what the driver sent to a caller without waiting, so its socket buffer does not
        // fill.
        if (!callers.empty()) (void)!::recv(callers[in.byte() % callers.size()], buffer.data(), buffer.size(), MSG_DONTWAIT);
        break;
      default:
        // Up to 65535 × 10 ms per step; bytes 00 01 advance 2560 ms.
        run->clock.advance(uint32_t(in.u16()) * 10);
        break;
    }
    check_state();
  }
  // Callers are closed and the driver is reset so the next input finds no state of this one.
  for (int s : callers) ::close(s);
  testing::fresh_driver();
  return 0;
}
