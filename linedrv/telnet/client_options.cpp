// The telnet client's answers to the far side's commands.
#include "linedrv/telnet/client_options.h"

#include <cstring>

namespace corvane::linedrv {
namespace {

uint32_t flag_of(uint8_t option) {
  switch (option) {
    case kOptionEcho: return kFlagEcho;
    case kOptionBinary: return kFlagBinary;
    case kOptionSuppressGoAhead: return kFlagSuppressGoAhead;
    case kOptionTerminalType: return kFlagTerminalType;
    default: return 0;
  }
}

bool has(const std::atomic<uint32_t>& flags, uint32_t flag) { return (flags.load() & flag) != 0; }
void set(std::atomic<uint32_t>& flags, uint32_t flag) { flags.fetch_or(flag); }
void clear(std::atomic<uint32_t>& flags, uint32_t flag) { flags.fetch_and(~flag); }

// A refusal of an option the client does not know.
uint8_t refusal(uint8_t verb) {
  switch (verb) {
    case kDo:
    case kDont: return kWont;
    case kWill: return kDont;
    default: return 0;  // WONT, SB: nothing
  }
}

}  // namespace

void ClientCommands::start() {
  asked = kFlagSuppressGoAhead;
  ours = kFlagEcho;
  theirs = 0;
  reset_subnegotiation();
}

size_t ClientCommands::answer(uint8_t verb, uint8_t option, uint8_t (&out)[kLongestAnswer]) {
  const uint32_t flag = flag_of(option);
  uint8_t reply = 0;
  bool yes = true;
  if (flag == 0) {
    reply = refusal(verb);
  } else {
    // An answer to a request of the client's own: the asked flag is spent.
    // For SUPPRESS-GO-AHEAD it does not hold the answer back.
    if (option != kOptionTerminalType && has(asked, flag)) {
      clear(asked, flag);
      if (option != kOptionSuppressGoAhead) yes = false;
    }
    switch (verb) {
      case kDo:
        reply = kWill;
        if (has(ours, flag)) yes = false;
        set(ours, flag);
        if (option == kOptionEcho) clear(theirs, flag);
        break;
      case kDont:
        reply = kWont;
        if (!has(ours, flag)) yes = false;
        clear(ours, flag);
        if (option == kOptionEcho) set(theirs, flag);
        break;
      case kWill:
        reply = kDo;
        if (option == kOptionEcho || option == kOptionTerminalType) {
          // The far side takes the echo over (or offers its terminal type):
          // agreed while ours still had it, and ours gives it up.
          if (!has(ours, flag)) yes = false;
          clear(ours, flag);
          if (option == kOptionEcho) set(theirs, flag);
        } else {
          if (has(theirs, flag)) yes = false;
          set(theirs, flag);
        }
        break;
      case kWont:
        if (option == kOptionEcho || option == kOptionTerminalType) break;  // nothing to answer
        reply = kDont;
        if (!has(theirs, flag)) yes = false;
        clear(theirs, flag);
        break;
      case kSb:
        if (option == kOptionTerminalType) {
          std::memcpy(out, kTerminalTypeReply, sizeof kTerminalTypeReply);
          return sizeof kTerminalTypeReply;
        }
        break;
      default:
        break;
    }
  }
  if (!yes || reply == 0) return 0;
  out[0] = kIac;
  out[1] = reply;
  out[2] = option;
  return 3;
}

}  // namespace corvane::linedrv
