// TransferJob: the record one protocol run works on, its event codes, the
// result codes of the runs, and the hooks through which a run reports.
#pragma once
#include <cstdint>
#include <cstdio>

namespace corvane::linedrv {

struct PortObject;
struct TransferJob;

// Result codes of protocol runs (negative results of the entry points).
enum TransferResult : int32_t {
  kBadOption = -7,              // option list holds a code the entry does not accept
  kReadTimeout = -8,
  kNoTransferMemory = -601,
  kFileOpenFailed = -602,
  kXmodemStartFailed = -603,
  kXmodemAckFailed = -604,
  kAbortedByUser = -605,
  kCancelledByRemote = -606,
  kFileWriteFailed = -607,
  kXmodemNoStart = -608,
  kErrorLimit = -610,
  kXmodemSequenceLost = -611,
  kBufferSendFailed = -612,
  kXmodemEotFailed = -613,
  kKermitError = -614,
  kCharSendFailed = -615,
  kCarrierLost = -618,
  kNoFileToSend = -619,
  kFileSkipped = -620,
};

// The event a run sets just before a progress check.
enum TransferEvent : int32_t {
  kEventProgress = 0,
  kEventFileStart = 1,
  kEventFileEnd = 2,
  kEventRunEnd = 3,
};

// Protocol kinds.
enum ProtocolKind : uint8_t {
  kKindXmodem = 0,
  kKindXmodem1k = 1,
  kKindYmodem = 2,
  kKindXmodem1kG = 3,
  kKindYmodemG = 4,
  kKindKermit = 5,
  kKindZmodem = 7,
};

using TraceHook = void (*)(const char* text);
using StatusHook = void (*)(TransferJob* job);

// The fields every protocol shares, in the order the runs keep them.
struct TransferJob {
  void* file_list = nullptr;       // the senders' file list walker
  const char* file_name = nullptr; // current file name, or none
  int32_t block_number = 1;        // block or packet counter (Kermit from 0)
  int32_t position = 0;            // bytes of the current file moved, or the resume offset
  int32_t file_size = 0;
  int32_t file_time = -1;          // engine clock; -1 no time
  TraceHook trace = nullptr;
  StatusHook status_hook = nullptr;
  uint8_t* block = nullptr;        // the block buffer
  std::FILE* file = nullptr;       // open file, or none
  PortObject* port = nullptr;
  int32_t abort_key = 27;          // stored only
  int32_t files_opened = 0;
  int32_t status = 0;              // 0, or a result code
  int32_t block_length = -1;       // length of the block in hand; -1 before the first
  int32_t carrier_watch = 0;
  int32_t errors = 0;
  int32_t consecutive_errors = 0;
  uint8_t kind = 0;
  uint8_t sending = 0;
  uint8_t strip_path = 1;
  int32_t event = kEventProgress;  // cleared by the status hook
};

}  // namespace corvane::linedrv
