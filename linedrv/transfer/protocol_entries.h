// The protocol table of transfer batches and the engines' ten entry points,
// reached through one replaceable function table (the engine's entries
// unless a test installs others).
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "linedrv/engine/entries.h"
#include "linedrv/engine/transfer_job.h"

namespace corvane::linedrv {

// Runs the entry with the call (its receive folder included), or, when a
// test has installed an engine in its place, that engine with the call's
// five arguments.
int32_t run_protocol_entry(EngineEntry entry, const EntryCall& call);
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
// file at `ini_path` (a Zmodem receive may set the engine's receive buffer
// length, engine_hooks.h).
std::vector<int32_t> batch_options(int32_t code, bool receiving, const std::string& ini_path);

// BlockSize raised to 1024, rounded up to a multiple of 1024, at most 16384.
int32_t announced_block_size(int block_size);

}  // namespace corvane::linedrv
