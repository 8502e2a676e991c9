// The protocol table of transfer batches and the engines' ten entry points,
// reached through one replaceable function table.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "linedrv/engine/transfer_job.h"

namespace corvane::linedrv {

// Option codes of the entry points' option lists (a list ends with 0).
enum TransferOption : int32_t {
  kOptionEnd = 0,
  kOptionIgnored = 1001,
  kOptionKermitEighthBit = 1002,
  kOptionKermitSevenBit = 1003,
  kOptionKermitNoRepeat = 1004,
  kOptionKeepPath = 1005,
  kOptionCarrierWatch = 1006,
  kOptionAbortKey = 1007,        // takes a value
  kOptionXmodemChecksum = 1008,
  kOptionDescend = 1009,
  kOptionStreaming = 1011,
  kOptionZmodemResume = 1014,
  kOptionZmodemHoldInput = 1015,
  kOptionStartTimeout = 1016,    // takes a value
  kOptionZmodemNoWindow = 1017,
};

// An engine entry: the port object, the file list or file name (none for
// receivers that take names from the sender), the hooks, the option list
// ended by 0. Result: the run's status when not 0, else the files opened.
using ProtocolEntry = int32_t (*)(PortObject* port, const char* text, TraceHook trace,
                                  StatusHook status, const int32_t* options);

enum class EngineEntry : int {
  KermitSend, KermitReceive,
  XmodemSend, XmodemReceive,
  Xmodem1kSend, Xmodem1kReceive,
  YmodemSend, YmodemReceive,
  ZmodemSend, ZmodemReceive,
  Count
};

// What an entry whose engine is not part of this build answers: nothing is
// sent, nothing is opened, and the batch ends as a failed run.
constexpr int32_t kEngineNotBuilt = -24;

ProtocolEntry protocol_entry(EngineEntry entry);
// Installs an engine (tests install fakes); nullptr restores the built one.
void set_protocol_entry(EngineEntry entry, ProtocolEntry fn);

// Protocol codes 1 to 7 of DRVCOM_SEND_FILES and DRVCOM_RECEIVE_FILES.
constexpr int32_t kFirstProtocol = 1;
constexpr int32_t kLastProtocol = 7;
constexpr int32_t kProtocolZmodem = 1;
constexpr int32_t kProtocolXmodemCrc = 2;  // runs with the arithmetic checksum (option 1008)

struct ProtocolInfo {
  int32_t code;
  const char* label;
  EngineEntry send;
  EngineEntry receive;
  bool receive_takes_name;  // Xmodem receivers store under the list's one name
};

// nullptr for a code outside 1 to 7.
const ProtocolInfo* protocol_info(int32_t code);
// The log letter: lower case for sending, upper case for receiving; ' ' for
// codes without one.
char protocol_letter(int32_t code, bool receiving);

// XFRCFG.INI beside the library.
constexpr char kTransferIni[] = "XFRCFG.INI";
constexpr char kZmodemReceiveSection[] = "ZmodemReceiveOptions";
constexpr char kBlockWhileDiskAccessKey[] = "BlockWhileDiskAccess";
constexpr char kBlockSizeKey[] = "BlockSize";
constexpr char kZmodemSendSection[] = "ZmodemSendOptions";
constexpr char kUseTransferWindowKey[] = "UseTransferWindow";
constexpr char kIniNo[] = "NO";
constexpr char kIniYes[] = "YES";
constexpr size_t kIniValueChars = 7;
constexpr int kDefaultBlockSize = 2048;
constexpr int kBlockSizeStep = 1024;
constexpr int kLargestBlockSize = 16384;

// The option list of a batch's run, reading the keys that apply from the
// file at `ini_path` (a Zmodem receive may set the receive buffer length).
std::vector<int32_t> batch_options(int32_t code, bool receiving, const std::string& ini_path);

// The Zmodem receiver's announced buffer length: 0 (none) until a receive
// batch with BlockWhileDiskAccess=YES sets it; it then stays for the process.
int32_t zmodem_receive_buffer_length();
// BlockSize raised to 1024, rounded up to a multiple of 1024, at most 16384.
int32_t announced_block_size(int block_size);

}  // namespace corvane::linedrv
