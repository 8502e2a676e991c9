// TransferJob: the record one protocol run works on, with the result codes of
// the runs, the events a run reports, the protocol kinds and the parsed
// option list every protocol reads.
//
// A protocol that needs fields of its own derives from it
// (`struct ZmodemJob : TransferJob { ... }`) and hands the engine a factory
// for its type (entries.h); every engine operation works on the base.
#pragma once
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "linedrv/engine/engine_clock.h"

namespace corvane::linedrv {

struct PortObject;
struct TransferJob;
class FileListWalker;

// Result codes of protocol runs: the job's status, the negative results of
// the entry points and of the line primitives.
enum TransferResult : int32_t {
  kBadOption = -7,              // option list holds a code this entry does not accept
  kReadTimeout = -8,            // a timed read found nothing (primitive result)
  kOutputFull = -9,             // port output buffer full (port result; writes retry)
  kOperationNotSupported = -24, // the port object does not have the operation
  kZmodemSubpacketTooLong = -31,
  kOutputFullAlt = -36,         // the other code a port may give for a full buffer
  kNoTransferMemory = -601,     // no block buffer, or the Zmodem sender failed to read
  kFileOpenFailed = -602,
  kXmodemStartFailed = -603,    // receiver failed to send its NAK, "C" or "G"
  kXmodemAckFailed = -604,
  kAbortedByUser = -605,
  kCancelledByRemote = -606,
  kFileWriteFailed = -607,      // or the first Xmodem block failed to read
  kXmodemNoStart = -608,        // ten failures waiting for the start or a block
  kErrorLimit = -610,           // ten consecutive errors
  kXmodemSequenceLost = -611,
  kBufferSendFailed = -612,     // WriteBuffer gave up (error or 60 s without room)
  kXmodemEotFailed = -613,
  kKermitError = -614,
  kCharSendFailed = -615,       // WriteChar gave up, or the idle hook asked to stop
  kCarrierLost = -618,
  kNoFileToSend = -619,
  kFileSkipped = -620,          // used inside a run; receivers reset it to 0
};

// A full output buffer, whichever code the port gave for it.
constexpr bool is_output_full(int32_t result) { return result == kOutputFull || result == kOutputFullAlt; }

// The event a run sets just before a progress check; the check clears it
// once the status hook has heard of it (the batch's hook clears it too).
enum TransferEvent : int32_t {
  kEventProgress = 0,
  kEventFileStart = 1,
  kEventFileEnd = 2,
  kEventRunEnd = 3,
};

// Protocol kinds.
enum ProtocolKind : uint8_t {
  kKindXmodem = 0,      // 128-byte blocks
  kKindXmodem1k = 1,
  kKindYmodem = 2,
  kKindXmodem1kG = 3,
  kKindYmodemG = 4,
  kKindKermit = 5,
  kKindZmodem = 7,
};
// Xmodem and Ymodem in all their forms (kinds 0 to 4).
constexpr bool is_xymodem_kind(uint8_t kind) { return kind <= kKindYmodemG; }
// The streaming forms (kinds 3 and 4).
constexpr bool is_streaming_kind(uint8_t kind) { return kind == kKindXmodem1kG || kind == kKindYmodemG; }

// Receives each formatted trace text (at most 83 characters).
using TraceHook = void (*)(const char* text);
// Called with the job at every progress check; may set the job's status.
using StatusHook = void (*)(TransferJob* job);

// The default answer timeout of the Xmodem and Ymodem senders (option 1016).
constexpr int32_t kDefaultAnswerTimeoutMs = 10000;
// The abort key every job starts with unless the process default was changed.
constexpr int32_t kDefaultAbortKey = 27;

// The option list of an entry point, parsed once (entries.h). Every protocol
// reads what applies to it; the entry point has already refused the codes
// the entry does not accept.
struct TransferOptions {
  bool kermit_eighth_bit = false;  // 1002: Kermit send offers "&" 8th-bit prefixing
  bool seven_bit = false;          // 1003: Kermit 7-bit data
  bool no_repeat = false;          // 1004: Kermit without repeat-count compression
  bool keep_path = false;          // 1005: names sent and received keep their folders
  bool carrier_watch = false;      // 1006: lost carrier ends the run
  bool abort_key_given = false;    // 1007 seen
  int32_t abort_key = kDefaultAbortKey;  // 1007 value (stored only)
  bool checksum = false;           // 1008: Xmodem 128 with the arithmetic checksum
  bool descend = false;            // 1009: senders descend into subfolders
  bool streaming = false;          // 1011: Xmodem-1K-G (kind 3) / Ymodem-G (kind 4)
  bool resume = false;             // 1014: Zmodem crash recovery
  bool hold_input = false;         // 1015: Zmodem receive holds input around disk writes
  int32_t answer_timeout_ms = kDefaultAnswerTimeoutMs;  // 1016 value
  bool no_window = false;          // 1017: Zmodem send without a transfer window
  int32_t management = 0;          // 1018..1023: Zmodem file management 1, 3, 4, 6, 7, 5
};

// The block buffer of a job. It belongs to that one job: a copy of a job
// starts without one (start_job gives it its own), so no two jobs ever free
// one buffer. Reads as a pointer (`job.block[i]`, `job.block != nullptr`).
class BlockBuffer {
 public:
  BlockBuffer() = default;
  BlockBuffer(const BlockBuffer&) {}
  BlockBuffer& operator=(const BlockBuffer& other) {
    if (this != &other) reset();
    return *this;
  }
  ~BlockBuffer() { reset(); }

  // A zero-filled buffer of `size` bytes in place of the one held; false
  // (and none held) when memory runs out.
  bool allocate(int32_t size);
  void reset() {
    delete[] data_;
    data_ = nullptr;
    capacity_ = 0;
  }
  uint8_t* get() const { return data_; }
  int32_t capacity() const { return capacity_; }
  operator uint8_t*() const { return data_; }

 private:
  uint8_t* data_ = nullptr;
  int32_t capacity_ = 0;
};

// The fields every protocol shares. The first nineteen are the record's
// common fields in their order; the rest are what the engine keeps besides.
//
// Copying a job copies its references (walker, file), as the Ymodem runs do
// when they make a local job that takes over the walker: the job that hands
// a walker or file over forgets it (sets it to nullptr), so that only one
// clean-up releases it. The block buffer is never shared (BlockBuffer), and
// a copy's file_name may still point at the name_text of the job it came
// from.
struct TransferJob {
  TransferJob() = default;
  TransferJob(const TransferJob&) = default;
  TransferJob& operator=(const TransferJob&) = default;
  virtual ~TransferJob() = default;

  FileListWalker* file_list = nullptr;  // the senders' walker; owned, destroyed by cleanup()
  const char* file_name = nullptr;      // current file name as shown and logged, or none
  int32_t block_number = 1;             // block or packet counter (Kermit from 0)
  int32_t position = 0;                 // bytes of the current file moved, or the resume offset
  int32_t file_size = 0;
  EngineTime file_time = kNoFileTime;   // engine clock; kNoFileTime: unknown
  TraceHook trace = nullptr;
  StatusHook status_hook = nullptr;
  BlockBuffer block;                    // the block buffer (block.capacity() bytes)
  std::FILE* file = nullptr;            // open file, or none
  std::shared_ptr<char[]> file_buffer;  // the open file's stream buffer (see open_file)
  PortObject* port = nullptr;
  int32_t abort_key = kDefaultAbortKey; // stored only
  int32_t files_opened = 0;             // raised each time open_file keeps a file open
  int32_t status = 0;                   // 0, or a result code
  int32_t block_length = -1;            // length of the block in hand; -1 before the first
  int32_t carrier_watch = 0;
  int32_t errors = 0;
  int32_t consecutive_errors = 0;
  uint8_t kind = kKindXmodem;
  uint8_t sending = 0;
  uint8_t strip_path = 1;               // 0 with option 1005
  int32_t event = kEventProgress;       // cleared by the progress check that reports it
  uint32_t progress_checks = 0;         // checks made so far (a loop just past one need not make another)

  // What the entry point parsed from the option list.
  TransferOptions options;
  // Where received files are stored; empty: the process's current folder.
  std::string receive_folder;
  // The path open_file opens: the walker's file for senders, the checked
  // local path of a received name (take_received_name), or the Xmodem
  // receiver's file. Empty: file_name mapped as a path.
  std::string local_path;
  // Storage for file_name when the engine sets it for a receiver.
  std::string name_text;
  // Where the open file ends while it is open for appending (the file layer
  // learns it once, at the open or the first write, and adds every write);
  // -1 when the file is not open for appending; -2 not known yet.
  int64_t append_end = -2;
  // cleanup() has sent the cancel sequence and discarded the answer once.
  bool cancel_done = false;
  // Where the current file's data began to move in this run (a resume's
  // offset; 0 for a file sent or received from its start): position minus
  // this is what has crossed the line for it.
  int32_t start_position = 0;
  // Files the other end offered that were refused before any was opened
  // (a name this end may not store), counted by take_received_name. The
  // batch's status hook takes the count (and clears it) to know that the
  // last file offered did not arrive.
  int32_t offers_refused = 0;
};

}  // namespace corvane::linedrv
