// The byte moves on a telnet link's rings that the server's nodes and the
// client's connections share: the write with 255 doubled, answers put in
// whole, the read that hands telnet commands to the side's own rules, the
// receive-queue operation, emptying, and the ring blocks themselves.
#pragma once
#include <cstddef>
#include <cstdint>

#include "linedrv/telnet/telnet_link.h"

namespace corvane::linedrv {

// Telnet bytes.
constexpr uint8_t kIac = 255;
constexpr uint8_t kDont = 254;
constexpr uint8_t kDo = 253;
constexpr uint8_t kWont = 252;
constexpr uint8_t kWill = 251;
constexpr uint8_t kSb = 250;
constexpr uint8_t kSe = 240;
constexpr uint8_t kOptionBinary = 0;
constexpr uint8_t kOptionEcho = 1;
constexpr uint8_t kOptionSuppressGoAhead = 3;
constexpr uint8_t kOptionTerminalType = 24;

// The longest answer a side gives to one telnet command.
constexpr size_t kLongestAnswer = 16;
// A subnegotiation whose contents run longer than this without their
// closing 255 240 is the far side's fault: the read reports it (LinkRead).
constexpr uint32_t kLongestSubnegotiation = 4096;

// How a side reads the telnet commands in what it receives. Used under the
// link's receive lock.
class TelnetCommands {
 public:
  virtual ~TelnetCommands() = default;
  // The answer to the command 255 verb option (verb is not 255): its bytes
  // into `out`, the length as result (0: no answer). The answer goes out
  // raw, whole or not at all.
  virtual size_t answer(uint8_t verb, uint8_t option, uint8_t (&out)[kLongestAnswer]) = 0;
  // False: every 255 that is not doubled starts a three-byte command,
  // whatever its second byte. True: only SB and the four option verbs take
  // an option byte (255 and any other byte is a two-byte command), and a
  // subnegotiation's contents are skipped up to their 255 240, across reads.
  virtual bool knows_subnegotiation() const { return false; }

  // Where the skip of a subnegotiation stands; kept across reads.
  bool in_subnegotiation = false;
  bool subnegotiation_iac = false;  // the last byte skipped was a 255
  uint32_t subnegotiation_bytes = 0;
  void reset_subnegotiation() {
    in_subnegotiation = false;
    subnegotiation_iac = false;
    subnegotiation_bytes = 0;
  }
};

// A ring block: 4096 zero bytes, or none when there is no memory.
uint8_t* new_ring_block();

// Puts up to length bytes into the link's transmit ring under its transmit
// lock; a 255 goes in twice unless raw, and a 255 without room for both
// waits for the next call. Nobody is woken. Result: data bytes taken (a
// doubled 255 once).
int32_t link_write(TelnetLink& link, const uint8_t* data, int32_t length, bool raw);

struct LinkRead {
  int32_t delivered = 0;  // data bytes handed over
  bool answered = false;  // an answer went into the transmit ring (wake the sender)
  bool overlong = false;  // a subnegotiation ran past kLongestSubnegotiation
};
// Takes up to length data bytes from the link's receive ring under its
// receive lock; 255 255 gives one 255, other commands are consumed and
// answered by `commands` (an answer without room in the transmit ring is
// dropped, never cut); an incomplete command stays for a later read.
LinkRead link_read(TelnetLink& link, uint8_t* destination, int32_t length, TelnetCommands& commands);

// Puts a text into the link's receive ring as if the far side had sent it:
// nothing of a text that does not fit whole (count plus length must stay
// below the ring size).
void queue_link_text(TelnetLink& link, const char* text);

// Both rings' positions and counts back to 0, under both ring locks.
void empty_link_rings(TelnetLink& link);
// The transmit ring's positions and count to 0, under the transmit lock.
void clear_link_transmit(TelnetLink& link);

}  // namespace corvane::linedrv
