// Fuzz target: the Zmodem engine reading what the other end sends: the
// header search and its three forms, ZDLE decoding, data subpackets, the
// offered file information (names, sizes, times) and the flow of frames,
// on either side of a transfer. The first input byte chooses the side and
// its options, and whether the line drops once everything sent has been
// read (a run then ends at its next look) or stays silent (the run waits
// out its timeouts, on a manual clock); the rest is what the peer sends,
// waiting on the in-memory line.
// Whatever arrives, the run ends with a file count or one of the engine's
// result codes, every trace fits its buffer, nothing is created beside the
// receive folder, received files hold no more than the peer sent, and the
// file being sent is never touched.
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/entries.h"
#include "linedrv/engine/job_control.h"
#include "linedrv/engine/line_io.h"
#include "linedrv/zmodem/zmodem.h"
#include "platform/clock.h"
#include "tests/support/port_pair.h"

namespace {

using namespace corvane::linedrv;
using corvane::fuzz::Reader;
using corvane::testing::End;
using corvane::testing::PortPair;

// Option codes of the Zmodem entries.
constexpr int32_t kKeepPath = 1005, kCarrierWatch = 1006, kResume = 1014, kHoldInput = 1015,
                  kNoWindow = 1017, kManageFirst = 1018;
constexpr int32_t kBufferLengths[] = {0, 1024, 2048, 16384};
constexpr size_t kSentSize = 3000;

struct Run {
  Run() {
    corvane::platform::set_clock(&clock);
    zmodem::register_zmodem();
    std::filesystem::create_directory(in_folder());
    std::filesystem::create_directory(out_folder());
    std::string data(kSentSize, '\0');
    for (size_t i = 0; i < data.size(); ++i) data[i] = char(i * 7 + (i >> 8));
    FILE* f = std::fopen(sent_file().c_str(), "wb");
    if (f == nullptr || std::fwrite(data.data(), 1, data.size(), f) != data.size()) std::abort();
    std::fclose(f);
  }
  std::string in_folder() const { return directory.file("in"); }
  std::string out_folder() const { return directory.file("out"); }
  std::string sent_file() const { return directory.file("out/sent.bin"); }

  corvane::fuzz::QuietBoxes boxes;
  corvane::fuzz::RunDirectory directory{"zmodem"};
  corvane::platform::ManualClock clock;
};

void check_trace(const char* text) { CORVANE_FUZZ_CHECK(std::strlen(text) < kTraceBufferSize); }

// The line of the input being run, when it drops once read to the end.
PortPair* g_dropping = nullptr;
void drop_when_read(TransferJob*) {
  if (g_dropping != nullptr && g_dropping->waiting(End::B) == 0) g_dropping->set_carrier(End::B, false);
}

bool known_result(int32_t r) {
  if (r >= 0) return true;
  switch (r) {
    case kNoTransferMemory: case kFileOpenFailed: case kAbortedByUser: case kCancelledByRemote:
    case kFileWriteFailed: case kErrorLimit: case kBufferSendFailed: case kCharSendFailed:
    case kCarrierLost: case kNoFileToSend:
      return true;
    default:
      return false;
  }
}

// Bytes of every file under `folder`, and whether anything there is not a
// plain file or folder.
uintmax_t bytes_under(const std::string& folder) {
  uintmax_t total = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(folder, ec)) {
    CORVANE_FUZZ_CHECK(!entry.is_symlink());
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Run* run = new Run;
  Reader in(data, size);
  const uint8_t choice = in.byte();
  const std::string peer = in.bytes(in.left());
  const bool sending = (choice & 1) != 0;

  std::error_code ec;
  std::filesystem::remove_all(run->in_folder(), ec);
  std::filesystem::create_directory(run->in_folder());

  // What the peer sends waits on the line; what the engine sends vanishes.
  PortPair pair(static_cast<uint32_t>(peer.size() + 64));
  pair.set_silent(End::B, true);
  TransferJob feeder;
  feeder.port = pair.a();
  if (!peer.empty()) CORVANE_FUZZ_CHECK(write_buffer(feeder, peer.data(), int32_t(peer.size())) == 0);

  std::vector<int32_t> options{kCarrierWatch};
  if (choice & 2) options.push_back(kKeepPath);
  if (sending) {
    if (choice & 4) options.push_back(kNoWindow);
    if (choice & 8) options.push_back(kResume);
    if (choice >> 4 & 7) options.push_back(kManageFirst + ((choice >> 4 & 7) - 1) % 6);
  } else {
    if (choice & 4) options.push_back(kResume);
    if (choice & 8) options.push_back(kHoldInput);
    set_zmodem_receive_buffer_length(kBufferLengths[choice >> 4 & 3]);
  }
  options.push_back(0);

  EntryCall call;
  call.port = pair.b();
  call.trace = check_trace;
  g_dropping = (choice & 0x80) == 0 ? &pair : nullptr;
  call.status = drop_when_read;
  call.options = options.data();
  const std::string list = run->sent_file();
  if (sending) call.text = list.c_str();
  call.receive_folder = run->in_folder();
  const int32_t result = run_entry(sending ? EngineEntry::ZmodemSend : EngineEntry::ZmodemReceive, call);
  set_zmodem_receive_buffer_length(0);
  g_dropping = nullptr;

  CORVANE_FUZZ_CHECK(known_result(result));
  // Nothing beside the two folders; nothing received that was not sent.
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(run->directory.path(), ec)) {
    (void)entry;
    ++entries;
  }
  CORVANE_FUZZ_CHECK(entries == 2);
  CORVANE_FUZZ_CHECK(bytes_under(run->in_folder()) <= peer.size());
  struct stat st {};
  CORVANE_FUZZ_CHECK(::stat(list.c_str(), &st) == 0 && size_t(st.st_size) == kSentSize);
  if (sending) CORVANE_FUZZ_CHECK(result <= 1);
  return 0;
}
