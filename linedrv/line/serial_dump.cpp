// The serial kind's Dump: the device settings, queues, line errors and modem
// lines as ten text lines.
#include <cstdio>

#include "linedrv/line/serial_port.h"

namespace corvane::linedrv {
namespace {

constexpr char kDumpLine1[] = "Port type:  MS Windows  DCB BaudRate: %-6d  ByteSize: %1d  Parity: %1d";
constexpr char kDumpLine2[] = "StopBits: %1d fBinary: %1d  fRtsControl: %1d";
constexpr char kDumpLine3[] =
    "Parity: %1d  OutCtsFlow: %1d  OutDsrFlow: %1d  DtrControl: %1d  OutX: %1d  InX: %1d";
constexpr char kDumpLine4[] = "Null: %1d  DtrControl: %1d  RtsControl: %1d  XonChar: %02x  XoffChar: %02x";
constexpr char kDumpLine5[] = "XonLim: %-5u XoffLim: %-5u EofChr: %02x  EvtChr: %02x";
constexpr char kDumpLine6[] =
    "RX count/free: %5d/%-5d  TX count/free: %5d/%-5d  BREAK/FE/OE/PE: %d%d%d%d";
constexpr char kDumpLine7[] = "CE_BREAK:%d  CE_FRAME:%d  CE_MODE:%d CE_OVERRUN:%d";
constexpr char kDumpLine8[] = "CE_RXOVER:%d CE_RXPARITY:%d CE_TXFULL:%d  CTS/DSR/RI/CD: %d%d%d%d";
constexpr char kDumpLine9[] = "8250:%04.4x";  // always 0: there is no UART to show

// Turns a masked flag into one digit; for example, value 0x12 with mask 0x10 gives 1.
int bit(uint32_t value, uint32_t mask) { return (value & mask) != 0 ? 1 : 0; }

}  // namespace

// Writes an empty line and then nine formatted lines through the sink, ten calls in all, and
// always returns kPortOk; with no sink, nothing is queried or written.
int32_t serial_dump(PortObject* p, LineSink sink, void* context) {
  if (sink == nullptr) return kPortOk;
  SerialDeviceRecord* r = serial_record(p);
  const platform::SerialSettings& s = r->settings;
  platform::SerialQueueState q;
  // serial_query ORs the device's fresh error bits into accumulated_errors before e is read below,
  // so the error digits include errors raised up to this call; a failed query leaves the queue
  // counts at zero.
  serial_query(p, &q);
  uint32_t modem = 0;
  // Without a device, modem stays 0 and all four modem digits print 0.
  if (r->device) r->device->modem_status(&modem);
  const uint32_t e = r->accumulated_errors;
  // Free room stops at 0 when the queue reports more than the set size; for example, size 4096
  // with 5000 queued gives 0, and with 1000 queued gives 3096.
  auto rx_free = q.in_queue >= r->rx_queue_size ? 0 : r->rx_queue_size - q.in_queue;
  auto tx_free = q.out_queue >= r->tx_queue_size ? 0 : r->tx_queue_size - q.out_queue;

  // snprintf cuts a longer line at 159 characters rather than overrunning the buffer.
  char line[160];
  sink(context, "");
  std::snprintf(line, sizeof line, kDumpLine1, int(s.baud_rate), s.byte_size, s.parity);
  sink(context, line);
  std::snprintf(line, sizeof line, kDumpLine2, s.stop_bits, int(s.binary), s.rts_control);
  sink(context, line);
  std::snprintf(line, sizeof line, kDumpLine3, int(s.parity_check), int(s.out_cts_flow),
                int(s.out_dsr_flow), s.dtr_control, int(s.out_x), int(s.in_x));
  sink(context, line);
  std::snprintf(line, sizeof line, kDumpLine4, int(s.null_strip), s.dtr_control, s.rts_control,
                s.xon_char, s.xoff_char);
  sink(context, line);
  std::snprintf(line, sizeof line, kDumpLine5, unsigned(s.xon_limit), unsigned(s.xoff_limit),
                s.eof_char, s.event_char);
  sink(context, line);
  // This line shows the same four line-status bits that serial_line_status reports, while the next
  // two lines show the platform's error bits from the same accumulated value.
  std::snprintf(line, sizeof line, kDumpLine6, int(q.in_queue), int(rx_free), int(q.out_queue),
                int(tx_free), bit(e, kLineBreakBit), bit(e, kLineFramingBit),
                bit(e, kLineOverrunBit), bit(e, kLineParityBit));
  sink(context, line);
  std::snprintf(line, sizeof line, kDumpLine7, bit(e, platform::kErrBreak), bit(e, platform::kErrFrame),
                bit(e, platform::kErrMode), bit(e, platform::kErrOverrun));
  sink(context, line);
  std::snprintf(line, sizeof line, kDumpLine8, bit(e, platform::kErrRxOver),
                bit(e, platform::kErrParity), bit(e, platform::kErrTxFull),
                bit(modem, platform::kModemCts), bit(modem, platform::kModemDsr),
                bit(modem, platform::kModemRing), bit(modem, platform::kModemCarrier));
  sink(context, line);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
  std::snprintf(line, sizeof line, kDumpLine9, 0u);  // the text as the system writes it
#pragma GCC diagnostic pop
  sink(context, line);
  return kPortOk;
}

}  // namespace corvane::linedrv
