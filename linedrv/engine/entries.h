// The ten protocol entry points and their common front: option lists and the
// codes each entry accepts, the job every run starts from, and the
// registration through which each protocol folder supplies its runs.
//
// Every entry point takes the port object, the file list or file name (where
// it has one), the trace hook, the status hook and an option list ended by 0.
// The front refuses a code the entry does not accept with -7 before anything
// is sent, fills the job (kind, hooks, options, defaults), builds the file
// list walker for senders, calls the protocol's run and, for Kermit and
// Xmodem, reports the end of the run (event 3) with a last progress check.
// It answers the job's status when not 0, else the number of files opened.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "linedrv/engine/transfer_job.h"

namespace corvane::linedrv {

// Option codes of the entry points' option lists.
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
  kOptionManageFirst = 1018,     // 1018..1023: Zmodem file management
  kOptionManageLast = 1023,
};

// The ten entry points.
enum class EngineEntry : int {
  KermitSend, KermitReceive,
  XmodemSend, XmodemReceive,
  Xmodem1kSend, Xmodem1kReceive,
  YmodemSend, YmodemReceive,
  ZmodemSend, ZmodemReceive,
  Count
};
constexpr int kEngineEntryCount = static_cast<int>(EngineEntry::Count);

// What an entry answers while no protocol is registered for it: nothing is
// sent, nothing is opened, and the batch ends as a failed run.
constexpr int32_t kEngineNotBuilt = -24;

// Whether `entry` accepts option `code` (1001 everywhere).
bool option_accepted(EngineEntry entry, int32_t code);
// Parses a 0-terminated option list for `entry`: 0, or -7 at the first code
// the entry does not accept. A code that takes a value (1007, 1016) takes the
// next element; a value of 0 also ends the list, so that a list cut after
// its value is never read past its end. `list` nullptr: no options.
int32_t parse_options(EngineEntry entry, const int32_t* list, TransferOptions* out);

// The protocol kind an entry runs with these options (1011 turns Xmodem-1K
// into kind 3 and Ymodem into kind 4).
uint8_t entry_kind(EngineEntry entry, const TransferOptions& options);
// Senders take a file list; the Xmodem receivers a file name to create;
// the other receivers nothing.
bool entry_sends(EngineEntry entry);
bool entry_takes_file_name(EngineEntry entry);

// What a protocol folder supplies for an entry.
struct ProtocolRunner {
  // Makes the protocol's job (a type derived from TransferJob, with its own
  // defaults); nullptr here: a plain TransferJob. A factory answering
  // nullptr (no memory) makes the entry answer -601.
  std::unique_ptr<TransferJob> (*make_job)() = nullptr;
  // Runs the protocol on the filled job. The job's status and files opened
  // make the entry's answer.
  void (*run)(TransferJob& job) = nullptr;
};

// Registers the runner of an entry (a static object of the protocol folder;
// nullptr: none, the entry answers kEngineNotBuilt). Answers the previous one.
const ProtocolRunner* register_protocol_runner(EngineEntry entry, const ProtocolRunner* runner);
const ProtocolRunner* protocol_runner(EngineEntry entry);

// One call of an entry point, with what the ten C-style entries cannot pass:
// the receive folder (empty: the process's current folder), where received
// files go, and where the Xmodem receivers' relative file name lies.
struct EntryCall {
  PortObject* port = nullptr;
  const char* text = nullptr;  // file list (senders) or file name (Xmodem receivers)
  TraceHook trace = nullptr;
  StatusHook status = nullptr;
  const int32_t* options = nullptr;
  std::string receive_folder;
};
int32_t run_entry(EngineEntry entry, const EntryCall& call);

// The ten entry points.
using ProtocolEntry = int32_t (*)(PortObject* port, const char* text, TraceHook trace,
                                  StatusHook status, const int32_t* options);
int32_t kermit_send(PortObject* port, const char* list, TraceHook trace, StatusHook status, const int32_t* options);
int32_t kermit_receive(PortObject* port, const char* unused, TraceHook trace, StatusHook status, const int32_t* options);
int32_t xmodem_send(PortObject* port, const char* list, TraceHook trace, StatusHook status, const int32_t* options);
int32_t xmodem_receive(PortObject* port, const char* name, TraceHook trace, StatusHook status, const int32_t* options);
int32_t xmodem1k_send(PortObject* port, const char* list, TraceHook trace, StatusHook status, const int32_t* options);
int32_t xmodem1k_receive(PortObject* port, const char* name, TraceHook trace, StatusHook status, const int32_t* options);
int32_t ymodem_send(PortObject* port, const char* list, TraceHook trace, StatusHook status, const int32_t* options);
int32_t ymodem_receive(PortObject* port, const char* unused, TraceHook trace, StatusHook status, const int32_t* options);
int32_t zmodem_send(PortObject* port, const char* list, TraceHook trace, StatusHook status, const int32_t* options);
int32_t zmodem_receive(PortObject* port, const char* unused, TraceHook trace, StatusHook status, const int32_t* options);
// The entry point function of an entry.
ProtocolEntry engine_entry(EngineEntry entry);

}  // namespace corvane::linedrv
