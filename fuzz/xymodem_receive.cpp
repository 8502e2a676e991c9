// Fuzz target: the Xmodem and Ymodem block receiver. The input chooses the
// protocol and options, then gives what the sender sends, in pieces: each
// time the receiver writes (its start character, an answer, the cancel),
// the next piece arrives. Time passes on a ManualClock, so every time-out
// passes at once. Whatever arrives, nothing is created outside the receive
// folder, an Xmodem file holds whole blocks, and a Ymodem file never holds
// more than block 0 announced.
#include <sys/stat.h>

#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "linedrv/line/port_object.h"
#include "linedrv/engine/entries.h"
#include "linedrv/xymodem/blocks.h"
#include "linedrv/xymodem/xymodem.h"
#include "linedrv/xymodem/xymodem_job.h"
#include "platform/clock.h"

namespace {

using namespace corvane::linedrv;
using corvane::fuzz::Reader;
using xymodem::XymodemJob;

// The sender's side of the line: pieces released one per receiver write.
struct ScriptedLine {
  std::vector<std::string> pieces;
  size_t next = 0;
  std::deque<uint8_t> readable;

  void release() {
    if (next >= pieces.size()) return;
    for (char c : pieces[next++]) readable.push_back(static_cast<uint8_t>(c));
  }
};

ScriptedLine& line_of(PortObject* p) { return *static_cast<ScriptedLine*>(p->device_data); }

int32_t line_read_block(PortObject* p, void* buffer, int32_t count) {
  ScriptedLine& l = line_of(p);
  auto* out = static_cast<uint8_t*>(buffer);
  uint32_t got = 0;
  while (got < static_cast<uint32_t>(count) && !l.readable.empty()) {
    out[got++] = l.readable.front();
    l.readable.pop_front();
  }
  p->last_count = got;
  return static_cast<int32_t>(got) < count ? fail(p, kReadShort) : kPortOk;
}
int32_t line_read_char(PortObject* p) {
  uint8_t b = 0;
  const int32_t r = line_read_block(p, &b, 1);
  return r < 0 ? r : b;
}
int32_t line_write_block(PortObject* p, const void*, int32_t count) {
  line_of(p).release();
  p->last_count = static_cast<uint32_t>(count > 0 ? count : 0);
  return kPortOk;
}
int32_t line_put_char(PortObject* p, int32_t) { return line_write_block(p, nullptr, 1); }
int32_t line_rx_used(PortObject* p) { return static_cast<int32_t>(line_of(p).readable.size()); }
int32_t line_tx_used(PortObject*) { return 0; }
int32_t line_modem_status(PortObject*) { return 255; }

// What the status hook learns of each file: the size block 0 announced.
std::map<std::string, int64_t> g_announced;

void watch(TransferJob* job) {
  auto* x = static_cast<XymodemJob*>(job);
  if (x->size_announced) CORVANE_FUZZ_CHECK(x->position <= x->file_size);
  if (job->event == kEventFileStart && job->file_name != nullptr)
    g_announced[job->file_name] = x->size_announced ? x->file_size : -1;
  job->event = kEventProgress;
}

struct Run {
  Run() { corvane::platform::set_clock(&clock); xymodem::register_xymodem(); }
  corvane::platform::ManualClock clock;
  corvane::fuzz::QuietBoxes boxes;
  corvane::fuzz::RunDirectory dir{"xymodem"};
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Run run;
  Reader in(data, size);
  const uint8_t choice = in.byte();

  // The protocol: 0 Xmodem checksum, 1 Xmodem CRC, 2 Xmodem-1K, 3 Xmodem-1K-G,
  // 4 Ymodem, 5 Ymodem-G; bit 3 keeps paths (Ymodem).
  const int kind = (choice & 7) % 6;
  const bool ymodem = kind >= 4;
  EngineEntry entry = kind <= 1 ? EngineEntry::XmodemReceive : kind <= 3 ? EngineEntry::Xmodem1kReceive
                                                                          : EngineEntry::YmodemReceive;
  std::vector<int32_t> options;
  if (kind == 0) options.push_back(1008);
  if (kind == 3 || kind == 5) options.push_back(1011);
  if (ymodem && (choice & 8)) options.push_back(1005);
  options.push_back(0);

  ScriptedLine line;
  while (!in.done()) line.pieces.push_back(in.bytes(in.u16() % 2100));

  PortObject port{};
  port.device_data = &line;
  port.line_number = 0;
  port.ops.read_char = line_read_char;
  port.ops.read_block = line_read_block;
  port.ops.put_char = line_put_char;
  port.ops.write_block = line_write_block;
  port.ops.rx_used = line_rx_used;
  port.ops.tx_used = line_tx_used;
  port.ops.modem_status = line_modem_status;

  run.dir.empty();
  const std::string folder = run.dir.file("in");
  std::filesystem::create_directory(folder);
  const std::string target = folder + "/out.bin";
  g_announced.clear();

  EntryCall call;
  call.port = &port;
  call.text = ymodem ? nullptr : target.c_str();
  call.status = watch;
  call.options = options.data();
  call.receive_folder = folder;
  const int32_t result = run_entry(entry, call);
  CORVANE_FUZZ_CHECK(result >= -620 && result <= 1000);

  // Nothing outside the receive folder.
  for (const auto& e : std::filesystem::directory_iterator(run.dir.path()))
    CORVANE_FUZZ_CHECK(e.path().filename() == "in");
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    if (!e.is_regular_file()) continue;
    const int64_t length = static_cast<int64_t>(e.file_size());
    if (!ymodem) {
      CORVANE_FUZZ_CHECK(length % xymodem::kShortBlock == 0);  // whole blocks
      continue;
    }
    const std::string name = e.path().string().substr(folder.size() + 1);
    const auto it = g_announced.find(name);
    if (it != g_announced.end() && it->second >= 0) CORVANE_FUZZ_CHECK(length <= it->second);
  }
  return 0;
}
