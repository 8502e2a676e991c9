// The protocol table, the option lists built from XFRCFG.INI, and the engine
// entry table.
//
// The batch calls the engine's ten entry points. Each protocol folder
// registers its runs with the engine (register_built_protocols below); an
// entry whose protocol is not registered answers kEngineNotBuilt at once
// without touching the line or any file, so a batch that asks for it ends as
// a failed run (last-file success 0) and never reports a transfer that did
// not happen.
#include "linedrv/transfer/protocol_entries.h"

#include <atomic>
#include <cctype>
#include <mutex>

#include "linedrv/kermit/kermit.h"
#include "linedrv/xymodem/xymodem.h"
#include "linedrv/zmodem/zmodem.h"
#include "linedrv/engine/engine_hooks.h"
#include "platform/ini_file.h"

namespace corvane::linedrv {
namespace {

constexpr size_t kEntryCount = static_cast<size_t>(EngineEntry::Count);

// Entries installed by tests in place of the engine's.
std::atomic<ProtocolEntry> g_entries[kEntryCount] = {};

// The protocols built into the driver register their runners with the engine
// here, once, before the first batch asks for an entry: each protocol folder
// supplies one registration function and adds its call below.
void register_built_protocols() {
  zmodem::register_zmodem();
  kermit::register_kermit();
  xymodem::register_xymodem();
}

std::once_flag g_registered;

constexpr ProtocolInfo kProtocols[] = {
    {1, "ZMODEM", EngineEntry::ZmodemSend, EngineEntry::ZmodemReceive, false},
    {2, "XMODEM CRC", EngineEntry::XmodemSend, EngineEntry::XmodemReceive, true},
    {3, "XMODEM 1K", EngineEntry::Xmodem1kSend, EngineEntry::Xmodem1kReceive, true},
    {4, "XMODEM 1KG", EngineEntry::Xmodem1kSend, EngineEntry::Xmodem1kReceive, true},
    {5, "YMODEM", EngineEntry::YmodemSend, EngineEntry::YmodemReceive, false},
    {6, "YMODEM G", EngineEntry::YmodemSend, EngineEntry::YmodemReceive, false},
    {7, "KERMIT", EngineEntry::KermitSend, EngineEntry::KermitReceive, false},
};

// Indexed by protocol code.
constexpr char kSendLetters[] = " zxkeygt  t ";
constexpr char kReceiveLetters[] = " ZXKEYGT  T ";

bool is_yes(const std::string& value) {
  if (value.size() != 3) return false;
  for (size_t i = 0; i < 3; ++i)
    if (std::toupper(static_cast<unsigned char>(value[i])) != kIniYes[i]) return false;
  return true;
}

}  // namespace

int32_t run_protocol_entry(EngineEntry entry, const EntryCall& call) {
  std::call_once(g_registered, register_built_protocols);
  ProtocolEntry fn = g_entries[static_cast<size_t>(entry) % kEntryCount].load();
  if (fn != nullptr) return fn(call.port, call.text, call.trace, call.status, call.options);
  return run_entry(entry, call);
}

void set_protocol_entry(EngineEntry entry, ProtocolEntry fn) {
  g_entries[static_cast<size_t>(entry) % kEntryCount] = fn;
}

const ProtocolInfo* protocol_info(int32_t code) {
  if (code < kFirstProtocol || code > kLastProtocol) return nullptr;
  return &kProtocols[code - kFirstProtocol];
}

char protocol_letter(int32_t code, bool receiving) {
  if (code < 0 || code >= static_cast<int32_t>(sizeof kSendLetters - 1)) return ' ';
  return receiving ? kReceiveLetters[code] : kSendLetters[code];
}

int32_t announced_block_size(int block_size) {
  if (block_size < kBlockSizeStep) block_size = kBlockSizeStep;
  if (block_size > kLargestBlockSize) block_size = kLargestBlockSize;
  return (block_size + kBlockSizeStep - 1) / kBlockSizeStep * kBlockSizeStep;
}

std::vector<int32_t> batch_options(int32_t code, bool receiving, const std::string& ini_path) {
  std::vector<int32_t> options{kOptionCarrierWatch};
  switch (code) {
    case 1:  // Zmodem
      if (receiving) {
        options.push_back(kOptionZmodemResume);
        const std::string block = platform::read_profile_string(
            kZmodemReceiveSection, kBlockWhileDiskAccessKey, kIniNo, kIniValueChars, ini_path);
        if (is_yes(block))
          set_zmodem_receive_buffer_length(announced_block_size(platform::read_profile_int(
              kZmodemReceiveSection, kBlockSizeKey, kDefaultBlockSize, ini_path)));
      } else {
        const std::string window = platform::read_profile_string(
            kZmodemSendSection, kUseTransferWindowKey, kIniNo, kIniValueChars, ini_path);
        if (!is_yes(window)) options.push_back(kOptionZmodemNoWindow);
      }
      break;
    case 2: options.push_back(kOptionXmodemChecksum); break;
    case 4:
    case 6: options.push_back(kOptionStreaming); break;
    default: break;
  }
  options.push_back(kOptionEnd);
  return options;
}


}  // namespace corvane::linedrv
