// The telnet client's side of the option negotiation: its first command,
// the asked, ours and theirs flags of a connection, the answer to every
// command the far side sends, and the terminal-type reply.
#pragma once
#include <atomic>
#include <cstdint>

#include "linedrv/telnet/link_rings.h"

namespace corvane::linedrv {

// Option flags as the client keeps them (and DRVCOM_TELNET_GET_OPTION shows ours).
constexpr uint32_t kFlagEcho = 1;
constexpr uint32_t kFlagBinary = 2;
constexpr uint32_t kFlagSuppressGoAhead = 4;
constexpr uint32_t kFlagTerminalType = 8;

// WILL SUPPRESS-GO-AHEAD, the first thing every connection sends.
constexpr uint8_t kClientFirstCommand[3] = {kIac, kWill, kOptionSuppressGoAhead};
// IAC SB TERMINAL-TYPE IS "UNKNOWN" IAC SE.
constexpr uint8_t kTerminalTypeReply[13] = {kIac, kSb, kOptionTerminalType, 0, 'U', 'N', 'K', 'N', 'O',
                                             'W', 'N', kIac, kSe};

class ClientCommands : public TelnetCommands {
 public:
  // A new connection: asked SUPPRESS-GO-AHEAD, ours ECHO, theirs none, no
  // subnegotiation under way. Under the link's receive lock.
  void start();

  // Per option and verb (DO, DONT, WILL, WONT, SB): the reply verb, when it
  // is sent, and what changes in the flags. An option the client does not
  // know is refused (WONT to DO and DONT, DONT to WILL); a WONT of it, and a
  // subnegotiation of anything but TERMINAL-TYPE, get no answer.
  size_t answer(uint8_t verb, uint8_t option, uint8_t (&out)[kLongestAnswer]) override;
  // Two-byte commands are two bytes; subnegotiations are skipped whole.
  bool knows_subnegotiation() const override { return true; }

  // Changed by the reader under the receive lock; read by anybody.
  std::atomic<uint32_t> asked{0};
  std::atomic<uint32_t> ours{0};
  std::atomic<uint32_t> theirs{0};
};

}  // namespace corvane::linedrv
