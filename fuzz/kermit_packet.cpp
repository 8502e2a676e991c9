// Fuzz target: the Kermit packet reader and what reads a packet's data. The
// input is one settings byte, then the bytes that arrive on the line:
//   bit 0   0: the packet reader alone, each packet's data then taken apart
//             by the decoder, the attribute reader and the S-init rules;
//           1: a whole Kermit receive run over the bytes, storing files in
//             a directory of the run;
//   bits 1-3  repeat counts, 8th-bit prefixes, 7-bit data (the decoder's
//             choice in reader mode);
//   bit 4   block check 3 (reader mode);
//   bit 5   the lost-mark watch of a run past its S-init (reader mode).
// Whatever arrives, nothing is read past the packet buffer, a packet's data
// lies inside it, decoding never passes its output, what decodes encodes
// back to the same bytes, the parameters stay in their ranges, and a run
// ends with one of its result codes.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/engine/line_io.h"
#include "linedrv/engine/transfer_job.h"
#include "linedrv/kermit/kermit.h"
#include "linedrv/kermit/kermit_job.h"
#include "linedrv/kermit/link.h"
#include "linedrv/kermit/packet.h"
#include "platform/clock.h"
#include "tests/support/port_pair.h"

namespace {

using namespace corvane::linedrv;
using namespace corvane::linedrv::kermit;
using corvane::testing::End;
using corvane::testing::PortPair;

// Time passes only while the line is quiet. A run whose bytes are used up
// has met every timeout it can meet after the third; it is stopped there as
// a user would stop it.
uint32_t g_run_start = 0;
constexpr uint32_t kQuietBudgetMs = 30000;

struct Run {
  Run() {
    corvane::platform::set_clock(&clock);
    register_kermit();
    set_idle_hook([](PortObject*) { return int32_t{0}; });  // no window messages here
    set_user_abort_check([](TransferJob* job) {
      if (corvane::platform::clock().tick_ms() - g_run_start > kQuietBudgetMs) return int32_t{kAbortedByUser};
      return default_user_abort_check(job);
    });
  }
  corvane::fuzz::QuietBoxes boxes;
  corvane::fuzz::RunDirectory inbox{"kermit"};
  corvane::platform::ManualClock clock;
};

bool is_prefix(uint8_t c) { return (c >= 33 && c <= 62) || (c >= 96 && c <= 126); }

// `receiving`: the other side's prefixes are the ones data is read with.
void check_parameters(const Parameters& p, bool receiving) {
  CORVANE_FUZZ_CHECK(p.remote_maxl >= kShortestMaxl && p.remote_maxl <= kLongestPacket);
  CORVANE_FUZZ_CHECK(p.remote_time >= 1 && p.remote_time <= kLongestPacket);
  CORVANE_FUZZ_CHECK(p.remote_npad <= kLongestPacket);
  CORVANE_FUZZ_CHECK(is_prefix(p.remote_qctl));
  if (p.eighth_bit_quoting) {
    CORVANE_FUZZ_CHECK(is_prefix(p.own_qbin) && p.own_qbin != (receiving ? p.remote_qctl : '#'));
  }
  if (repeat_on(p)) {
    CORVANE_FUZZ_CHECK(is_prefix(p.own_rept));
  }
  CORVANE_FUZZ_CHECK(agreed_check_type(p) == kCheckSum6 || agreed_check_type(p) == kCheckCrc16);
  CORVANE_FUZZ_CHECK(data_room(p.remote_maxl, kCheckCrc16) >= 5);  // any element fits a packet
}

// What the data of one packet goes through.
void take_apart(const uint8_t* data, int32_t length, const Coding& coding) {
  std::vector<uint8_t> out(kLongestDecoded);
  const int32_t n = decode_data(coding, data, static_cast<size_t>(length), out.data(), out.size());
  CORVANE_FUZZ_CHECK(n >= -1 && n <= static_cast<int32_t>(out.size()));
  if (n > 0 && !coding.seven_bit) {
    // Whatever decoded goes out and comes back as the same bytes.
    Coding ours = coding;
    ours.qctl = '#';
    if (ours.eighth_bit && (ours.qbin == '#' || !is_prefix(ours.qbin))) ours.eighth_bit = false;
    if (ours.repeat && (ours.rept == '#' || !is_prefix(ours.rept) || (ours.eighth_bit && ours.rept == ours.qbin)))
      ours.repeat = false;
    std::vector<uint8_t> line(static_cast<size_t>(n) * 5 + 8);
    size_t taken = 0;
    const int32_t m = encode_data(ours, out.data(), static_cast<size_t>(n), 1 << 30, 1 << 30, line.data(), &taken);
    CORVANE_FUZZ_CHECK(taken == static_cast<size_t>(n));
    std::vector<uint8_t> back(static_cast<size_t>(n));
    CORVANE_FUZZ_CHECK(decode_data(ours, line.data(), static_cast<size_t>(m), back.data(), back.size()) == n);
    CORVANE_FUZZ_CHECK(std::equal(back.begin(), back.end(), out.begin()));
  }

  const FileAttributes a = read_attributes(data, static_cast<size_t>(length));
  CORVANE_FUZZ_CHECK(a.size >= -1 && a.time >= kNoFileTime);
  WallTime w;
  if (parse_attribute_date(std::string_view(reinterpret_cast<const char*>(data), static_cast<size_t>(length)), &w)) {
    CORVANE_FUZZ_CHECK(w.month >= 1 && w.month <= 12 && w.day >= 1 && w.day <= 31);
    CORVANE_FUZZ_CHECK(w.hour <= 23 && w.minute <= 59 && w.second <= 59);
  }

  for (bool no_repeat : {false, true}) {
    Parameters sender = sender_parameters(!no_repeat, no_repeat);
    apply_remote(sender, data, length);
    check_parameters(sender, false);
    Parameters receiver = receiver_parameters(no_repeat);
    apply_remote(receiver, data, length);
    check_parameters(receiver, true);
    const std::string init = own_sinit(receiver);
    CORVANE_FUZZ_CHECK(init.size() == 10);
  }
}

void read_packets(PortPair& pair, uint8_t settings) {
  KermitJob job;
  job.port = pair.b();
  job.kind = kKindKermit;
  if (!job.block.allocate(kPacketBufferSize)) std::abort();
  job.link.check_type = (settings & 16) ? kCheckCrc16 : kCheckSum6;
  job.mark_watch = (settings & 32) != 0;
  Coding coding;
  coding.repeat = (settings & 2) != 0;
  coding.eighth_bit = (settings & 4) != 0;
  coding.seven_bit = (settings & 8) != 0;
  for (int i = 0; i < 100000; ++i) {
    const int32_t r = read_packet(job);
    if (r == kReadStopped) break;
    if (r == kReadTimedOut || r == kReadBad) {
      if (r == kReadTimedOut && pair.waiting(End::B) == 0) break;
      continue;
    }
    CORVANE_FUZZ_CHECK(r >= 'A' && r <= 'Z');
    CORVANE_FUZZ_CHECK(job.last.length >= 0 && job.last.length <= kLongestData);
    CORVANE_FUZZ_CHECK(job.last.data >= job.block.get() + 3);
    CORVANE_FUZZ_CHECK(job.last.data + job.last.length <= job.block.get() + kPacketBufferSize);
    CORVANE_FUZZ_CHECK(job.block_length == job.last.length);
    CORVANE_FUZZ_CHECK(job.last_seq >= 0 && job.last_seq < kSequenceModulo);
    take_apart(job.last.data, job.last.length, coding);
  }
}

void receive_run(PortPair& pair, const std::string& folder) {
  const int32_t options[] = {0};
  EntryCall call;
  call.port = pair.b();
  call.options = options;
  call.receive_folder = folder;
  const int32_t result = run_entry(EngineEntry::KermitReceive, call);
  static const int32_t kEnds[] = {kNoTransferMemory, kFileOpenFailed,  kAbortedByUser, kCancelledByRemote,
                                  kFileWriteFailed,  kErrorLimit,      kBufferSendFailed, kKermitError,
                                  kCharSendFailed};
  CORVANE_FUZZ_CHECK(result >= 0 || std::find(std::begin(kEnds), std::end(kEnds), result) != std::end(kEnds));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Run* run = new Run;
  if (size == 0) return 0;
  const uint8_t settings = data[0];
  PortPair pair(static_cast<uint32_t>(std::max<size_t>(size, 4096) + 65536));
  // The bytes are on the line before the engine looks.
  TransferJob writer;
  writer.port = pair.a();
  if (size > 1) {
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    corvane::linedrv::write_buffer(writer, bytes.data(), static_cast<int32_t>(bytes.size()));
  }
  g_run_start = run->clock.tick_ms();
  if (settings & 1) {
    const std::string folder = run->inbox.file("in");
    std::filesystem::create_directory(folder);
    receive_run(pair, folder);
    // Nothing was created beside the receive folder.
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(run->inbox.path(), ec))
      CORVANE_FUZZ_CHECK(entry.path().filename() == "in");
    run->inbox.empty();
  } else {
    read_packets(pair, settings);
  }
  return 0;
}
