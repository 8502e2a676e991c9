// Device settings <-> termios flags and rates.
#include "platform/serial_settings.h"

namespace corvane::platform::serial_detail {
namespace {

struct Rate {
  uint32_t rate;
  speed_t code;
};

// The rates that have a termios speed constant. standard_speed and rate_of_speed look them up in
// opposite directions, and any rate missing here has no speed_t code.
constexpr Rate kStandardRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},
    {150, B150},         {200, B200},         {300, B300},         {600, B600},
    {1200, B1200},       {1800, B1800},       {2400, B2400},       {4800, B4800},
    {9600, B9600},       {19200, B19200},     {38400, B38400},     {57600, B57600},
    {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000},
    {1500000, B1500000}, {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000},
    {3500000, B3500000}, {4000000, B4000000},
};

}  // namespace

// Turns the two device rate codes back into their rates. Any other value is already a rate and
// passes unchanged, so 9600 stays 9600.
uint32_t rate_of_code(uint32_t code) {
  if (code == kRateCode128000) return 128000;
  if (code == kRateCode256000) return 256000;
  return code;
}

uint32_t code_of_rate(uint32_t rate) {
  if (rate == 128000) return kRateCode128000;
  if (rate == 256000) return kRateCode256000;
  return rate;
}

bool standard_speed(uint32_t rate, speed_t* code) {
  for (const Rate& r : kStandardRates)
    if (r.rate == rate) {
      *code = r.code;
      return true;
    }
  return false;
}

uint32_t rate_of_speed(speed_t code) {
  for (const Rate& r : kStandardRates)
    if (r.code == code) return r.rate;
  return 0;
}

// True when the rate the driver reports is within 2% of the one asked for. For wanted 115200, a
// difference of up to 2304 passes, while 117647 (off by 2447) fails. A zero on either side fails.
// The difference is 64-bit so that multiplying it by 50 cannot overflow.
bool rate_taken(uint32_t wanted, uint32_t got) {
  if (wanted == 0 || got == 0) return false;
  const uint64_t off = wanted > got ? wanted - got : got - wanted;
  return off * 50 <= wanted;
}

// Every check comes before the first write to *t, so a refused setting leaves t unchanged. Flags
// not named below keep whatever value the caller's termios had.
SerialError settings_to_termios(const SerialSettings& s, termios* t) {
  if (rate_of_code(s.baud_rate) == 0) return SerialError::BadBaud;
  if (s.byte_size < 5 || s.byte_size > 8) return SerialError::BadByteSize;
  if (s.parity > kParitySpace || s.stop_bits > kTwoStopBits) return SerialError::Other;
  // Raw: every byte passes unchanged, reads return at once with what is there.
  t->c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF |
                  IXANY | INPCK | IGNPAR | IUCLC | IMAXBEL);
  t->c_oflag &= ~OPOST;
  t->c_lflag &= ~(ECHO | ECHOE | ECHOK | ECHONL | ICANON | ISIG | IEXTEN | TOSTOP);
  // Modem lines never end reads (CLOCAL), and the line is not hung up when
  // the device closes (HUPCL): a line handed to another program stays up.
  t->c_cflag &= ~(CSIZE | PARENB | PARODD | CMSPAR | CSTOPB | CRTSCTS | HUPCL);
  t->c_cflag |= CREAD | CLOCAL;
  static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
  // byte_size is known to be 5 to 8 here, so the index is 0 to 3; for example, 7 selects CS7.
  t->c_cflag |= kSizes[s.byte_size - 5];
  switch (s.parity) {
    case kParityOdd: t->c_cflag |= PARENB | PARODD; break;
    case kParityEven: t->c_cflag |= PARENB; break;
    // With CMSPAR, PARODD makes the parity bit always 1 (mark), and its absence makes it always 0
    // (space).
    case kParityMark: t->c_cflag |= PARENB | CMSPAR | PARODD; break;
    case kParitySpace: t->c_cflag |= PARENB | CMSPAR; break;
    default: break;
  }
  if (s.parity_check) t->c_iflag |= INPCK;
  if (s.stop_bits != kOneStopBit) t->c_cflag |= CSTOPB;  // 1.5 is two on Linux
  // Linux has one hardware flow control for both directions.
  if (s.out_cts_flow || s.rts_control == kControlHandshake) t->c_cflag |= CRTSCTS;
  if (s.out_x) t->c_iflag |= IXON;
  if (s.in_x) t->c_iflag |= IXOFF;
  t->c_cc[VSTART] = s.xon_char;
  t->c_cc[VSTOP] = s.xoff_char;
  // VMIN and VTIME both 0 make a read return at once with whatever is queued, even nothing.
  t->c_cc[VMIN] = 0;
  t->c_cc[VTIME] = 0;
  return SerialError::None;
}

// Only fields that termios carries are overwritten; the rest keep the values already in *s.
void termios_to_settings(const termios& t, SerialSettings* s) {
  switch (t.c_cflag & CSIZE) {
    case CS5: s->byte_size = 5; break;
    case CS6: s->byte_size = 6; break;
    case CS7: s->byte_size = 7; break;
    default: s->byte_size = 8; break;
  }
  if (!(t.c_cflag & PARENB))
    s->parity = kParityNone;
  else if (t.c_cflag & CMSPAR)
    s->parity = (t.c_cflag & PARODD) ? kParityMark : kParitySpace;
  else
    s->parity = (t.c_cflag & PARODD) ? kParityOdd : kParityEven;
  // CSTOPB cannot tell 1.5 stop bits from two, so a stored 1.5 is kept and only a stored one
  // becomes two.
  if (!(t.c_cflag & CSTOPB))
    s->stop_bits = kOneStopBit;
  else if (s->stop_bits == kOneStopBit)
    s->stop_bits = kTwoStopBits;
  s->parity_check = (t.c_iflag & INPCK) != 0;
  s->out_x = (t.c_iflag & IXON) != 0;
  s->in_x = (t.c_iflag & IXOFF) != 0;
  s->xon_char = t.c_cc[VSTART];
  s->xoff_char = t.c_cc[VSTOP];
  // Without CRTSCTS, a handshake RTS reads back as enabled. With CRTSCTS, out_cts_flow is set only
  // when no handshake RTS already accounts for it.
  if (!(t.c_cflag & CRTSCTS)) {
    s->out_cts_flow = false;
    if (s->rts_control == kControlHandshake) s->rts_control = kControlEnable;
  } else if (!s->out_cts_flow && s->rts_control != kControlHandshake) {
    s->out_cts_flow = true;
  }
}

}  // namespace corvane::platform::serial_detail
