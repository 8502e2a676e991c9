// Transfer batches: the per-line batch slots, the TransferBatch record, and
// the start, poll and query operations behind the DRVCOM_ transfer exports.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "linedrv/engine/transfer_job.h"

namespace corvane::linedrv {

// The thirteen telnet line operations a batch on a telnet line works with:
// the driver's TELNET_ exports, handed over by the front with each start.
struct TelnetOperations {
  int32_t (*init_instance)(void) = nullptr;
  void (*free_instance)(void) = nullptr;
  int32_t (*on_line)(int32_t node) = nullptr;
  int32_t (*read_char)(int32_t node) = nullptr;
  int32_t (*peek_char)(int32_t node) = nullptr;
  int32_t (*write_char)(int32_t node, int32_t byte) = nullptr;
  int32_t (*write_buffer)(int32_t node, const void* buffer, int32_t count) = nullptr;
  int32_t (*read_buffer)(int32_t node, void* buffer, int32_t count) = nullptr;
  int32_t (*tx_free)(int32_t node) = nullptr;
  int32_t (*tx_used)(int32_t node) = nullptr;
  int32_t (*rx_free)(int32_t node) = nullptr;
  int32_t (*rx_used)(int32_t node) = nullptr;
  int32_t (*clear_tx)(int32_t node) = nullptr;
};

// Texts the batch shows and writes.
constexpr char kFailedToStartThread[] = "Failed to start thread";
constexpr char kDebugCaption[] = "Debug";
constexpr char kUnknownName[] = "<Unknown>";
constexpr char kFileCountFormat[] = "File %d of %d";
constexpr char kTimeFormat[] = "%02d:%02d";
constexpr char kNoEstimate[] = "N/A";
constexpr char kNoCps[] = " N/A ";
constexpr char kLogLineFormat[] = "/ %c %ld %ld %d %s\r\n";
// After the line of a file that failed (not stored whole, skipped, cut off
// by the run's end): the protocol letter, the result the file failed with
// and its name. A run that failed outside any file gets the line without a
// name (with the name of the file it could not open, for -602).
constexpr char kLogFailedFormat[] = "! %c %ld %s\r\n";
constexpr char kLogRunFailedFormat[] = "! %c %ld\r\n";
// What the driver's event log says when a batch's transfer log cannot be
// had: it is not a regular file (a FIFO would hold the batch in its open),
// or it cannot be created.
constexpr char kLogNotRegular[] = "Transfer log not a regular file, not used:";
constexpr char kLogNotOpened[] = "Transfer log could not be created:";

// Sizes.
constexpr uint32_t kListMapSize = 1024;   // a text argument is read from 1024 bytes
constexpr size_t kNameSize = 80;
constexpr size_t kBaseNameSize = 40;
constexpr size_t kLabelSize = 20;
constexpr size_t kTextSize = 20;
constexpr size_t kFileCountSize = 32;
constexpr int kSendRxRing = 1024, kSendTxRing = 4096;
constexpr int kReceiveRxRing = 4096, kReceiveTxRing = 1024;
constexpr int kDisplayIntervalSecs = 2;

// How long a close (or a node's shutdown) waits for the worker of the batch
// it stops. A stopped run ends within one look at the line (10 ms) wherever
// it waits, and waits for nothing more once its line goes; only a call the
// system itself holds (a file system that does not answer) keeps it longer.
// Such a worker is left to end on its own, keeping the line's port object
// until it does.
constexpr int32_t kStopWaitMs = 2000;

// The cancel burst sent when a batch cannot start: ten CAN, twenty BS.
constexpr int kCancelCount = 10, kCancelBackspaces = 20;
constexpr uint8_t kCan = 24, kBs = 8;

// The fourteen display texts, in record order.
enum DisplayText : int {
  kTextFileSize, kTextTotalBlocks, kTextFileBytes, kTextBlocksDone, kTextBlocksLeft,
  kTextBatchErrors, kTextCps, kTextBatchEstimate, kTextBatchElapsed, kTextBatchLeft,
  kTextFileEstimate, kTextFileElapsed, kTextFileLeft, kTextFileErrors, kTextCount
};

// One running batch. The worker writes it; the poll reads the display part
// under display_lock (so that no text is read half written) and frees it.
struct TransferBatch {
  std::atomic<void*> window{nullptr};  // display window; 0 no display
  int32_t line = 0;                    // line number as the caller passed it
  char direction = 'S';                // 'S' send, 'R' receive
  int32_t bytes_done = 0;
  int32_t files_begun = 0;
  int32_t protocol = 0;
  PortObject* serial_port = nullptr;   // the line's serial port object
  int32_t file_bytes = 0;
  int32_t file_start = 0;              // seconds since midnight
  int32_t batch_start = 0;             // 0 until the first file starts
  std::atomic<uint8_t>* abort_flag = nullptr;
  char current_name[kNameSize] = {};
  std::string log_name;                // the log's path, whole; empty: no log
  std::string receive_dir;             // where received files go; empty: the current folder
  int32_t texts_changed = 0, file_changed = 0;
  char label[kLabelSize] = {};
  char base_name[kBaseNameSize] = {};
  char texts[kTextCount][kTextSize] = {};
  char file_count[kFileCountSize] = {};
  int32_t files_expected = 0;
  int32_t file_percent = 0, batch_percent = 0;
  int32_t batch_cps = 0;
  int32_t total_expected = 0;
  int32_t list_counted = 0, list_exhausted = 0;
  size_t list_cursor = 0;
  int32_t items_sized = 0;             // list items looked at for the total
  int32_t last_success = 1;
  // The file the run has in hand: begun and not ended yet. A run that ends
  // with one counts what of it crossed the line and logs it, with the
  // run's failure.
  bool file_in_hand = false;
  // Files offered (begun, skipped, refused by name) and whether the last
  // of them was stored whole: a receive batch that stored nothing of what
  // it was offered last is no success.
  int32_t offers = 0;
  bool last_offer_stored = false;
  bool failure_logged = false;         // a file's failure line is in the log
  std::string open_failed_name;        // the file a run could not open, for the log
  int32_t receiving = 0;
  int32_t block_at_file_start = 0;
  int log_fd = -1;
  int32_t file_errors = 0, finished_errors = 0;
  int32_t next_update = 0;
  void* last_window = nullptr;
  TelnetOperations telnet;             // telnet lines only
  std::string list;                    // the caller's file list

  std::mutex display_lock;

  // The worker's end, for a close that waits for it on the clock: an
  // eventfd the worker signals as it ends.
  int ended_signal = -1;
  // A close that could not wait for the worker leaves it the line: the
  // worker closes the port object handed to it (and frees the line for a
  // new open) once it lets go of it. Under handover_lock.
  std::mutex handover_lock;
  bool worker_done = false;
  bool abandoned = false;              // the close went on without the worker
  PortObject* held_port = nullptr;
  void (*close_held)(PortObject*) = nullptr;

  TransferBatch();
  ~TransferBatch();
  TransferBatch(const TransferBatch&) = delete;
  TransferBatch& operator=(const TransferBatch&) = delete;
  bool telnet_line() const;
  int node() const { return line & 255; }
};

// The batch's status hook (the transfer job's progress check calls it).
void batch_status_hook(TransferJob* job);
// Writes the file's log line when a log is open.
void write_log_line(TransferBatch* batch);
// Writes a failure line when a log is open: with `name` the file's
// (kLogFailedFormat), without (nullptr) the run's (kLogRunFailedFormat).
void write_failure_line(TransferBatch* batch, int32_t result, const char* name);
// The end of a protocol run: the file still in hand counted and logged
// with the run's failure, a failed run's line, the batch's rate, and its
// success: the run returned no error and, receiving, the last file offered
// was stored whole.
void finish_run(TransferBatch* batch, int32_t result);
// "%02d:%02d" of whole seconds.
std::string time_text(int32_t seconds);

// The exports' work. `line` is the caller's line number; `telnet` is what a
// batch on a telnet line works through.
void start_batch(int32_t line, int32_t protocol, const char* list, void* window, char direction,
                 const TelnetOperations& telnet);
int32_t batch_done(int32_t line);
// The results of the line's last finished batch. They stay until the next
// batch on the line starts, whether the line is open or not (a close
// publishes them); only a number with the no-device flag reads 0.
int32_t batch_files(int32_t line);
int32_t batch_bytes(int32_t line);
int32_t batch_cps(int32_t line);
int32_t batch_last_file_success(int32_t line);
int32_t abort_batch(int32_t line);
void set_batch_window(int32_t line, void* window);
// The name is taken whole (a cut name would be another file); a name that
// cannot be read whole (no NUL within its 1024 bytes) leaves no log.
void set_batch_log_file(int32_t line, const char* path);
// The folder later receives on the line store their files in (files the
// sender names never leave it), taken whole and made absolute now; empty or
// null: the process's current folder. 1 when set; 0 for an invalid line, a
// path with no NUL within its 1024 bytes, or one that names no folder, and
// the line keeps the folder it had.
int32_t set_batch_receive_dir(int32_t line, const char* path);

// Before the line goes (closed, its node shut down): a running batch is
// stopped (it waits for nothing more) and waited for, at most kStopWaitMs
// on the clock, and its results are published as the poll would. True when
// no worker is left on the line. False when the worker still runs after
// the limit: its results are published as they stand (a failure), the line
// cannot be opened again until the worker has ended (line_held_by_batch),
// and the caller hands it the line's port object (hand_line_to_batch)
// rather than closing it under the worker.
bool stop_batch(int32_t line);

// Gives the worker that outlived a close the line's port object, taken out
// of the table: the worker calls `close` on it once it lets go of it (the
// caller's thread does at once when it already has).
void hand_line_to_batch(int32_t line, PortObject* port, void (*close)(PortObject*));

// True while a worker that outlived its line's close still runs: the line
// is not opened again until it has ended.
bool line_held_by_batch(int32_t line);

// Back to the state at load: every running batch is asked to stop and
// waited for, also those that outlived a close (no code of the library may
// run after the unload), every slot zeroed. For the unload, before the
// worker slots go.
void reset_batch_slots();

}  // namespace corvane::linedrv
