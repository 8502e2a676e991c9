// Transfer batches: the per-line slots, starting a batch, its worker thread,
// the poll that refreshes the display and publishes the results, and the
// small queries.
#include "linedrv/transfer/batch.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <new>
#include <vector>

#include "linedrv/line/bridge.h"
#include "linedrv/ports/driver_ports.h"
#include "linedrv/line/module.h"
#include "linedrv/line/port_rings.h"
#include "linedrv/line/port_table.h"
#include "linedrv/telnet/node_rings.h"
#include "linedrv/telnet/telnet_log.h"
#include "linedrv/engine/engine_hooks.h"
#include "linedrv/transfer/batch_display.h"
#include "linedrv/transfer/protocol_entries.h"
#include "linedrv/transfer/telnet_adaptor.h"
#include "platform/clock.h"
#include "platform/message_box.h"
#include "platform/message_loop.h"
#include "platform/never_destroyed.h"
#include "platform/paths.h"
#include "platform/sync.h"
#include "platform/threads.h"

namespace corvane::linedrv {
namespace {

// The batch slots of one line index.
struct BatchSlots {
  std::mutex lock;  // everything below but the abort flag and the held mark
  void* window = nullptr;
  // kStopNone, kStopAbort (DRVCOM_ABORT_TRANSFER) or kStopClose (the line
  // goes): the running batch's status hook and the engine's waits read it.
  std::atomic<uint8_t> abort{0};
  // A worker that outlived the line's close still runs (line_held_by_batch),
  // and its batch, which the close hands the line's port object.
  std::atomic<bool> held{false};
  std::weak_ptr<TransferBatch> outlived;
  std::shared_ptr<TransferBatch> record;
  int32_t bytes = 0, files = 0, cps = 0, last_success = 0;
  std::string log_name;  // empty: no log
  std::string receive_dir;  // absolute; empty: the current folder
};

// Never destroyed: workers publish their results here until the unload step
// has waited for them, which runs after the C++ exit steps when the process
// ends.
BatchSlots& slots(int index) {
  static platform::NeverDestroyed<std::array<BatchSlots, kPortIndexes>> table;
  return (*table)[static_cast<unsigned>(index) % kPortIndexes];
}

// Set by a test: the next worker start fails as if the system refused it.
std::atomic<bool> g_fail_next_start{false};

// Workers that outlived the close of their line: the unload waits for them.
struct AbandonedWorkers {
  std::mutex lock;
  std::vector<std::unique_ptr<platform::Thread>> threads;
};
AbandonedWorkers& abandoned_workers() {
  static platform::NeverDestroyed<AbandonedWorkers> workers;
  return *workers;
}

// Controls of the display dialog.
constexpr int kControlLabel = 103, kControlBaseName = 105, kControlFileSize = 107,
              kControlTotalBlocks = 109, kControlFileCount = 111;
constexpr int kGaugeFile = 300, kGaugeBatch = 301;
struct RefreshControl {
  int control;
  DisplayText text;
};
constexpr RefreshControl kRefreshControls[] = {
    {117, kTextFileBytes},      {118, kTextBlocksDone},    {119, kTextBlocksLeft},
    {120, kTextCps},            {124, kTextBatchEstimate}, {125, kTextBatchElapsed},
    {126, kTextBatchLeft},      {150, kTextBatchErrors},   {151, kTextFileEstimate},
    {152, kTextFileElapsed},    {153, kTextFileLeft},      {154, kTextFileErrors},
};

void send_cancel_burst(int32_t line) {
  uint8_t burst[kCancelCount + kCancelBackspaces];
  std::memset(burst, kBs, sizeof burst);
  std::memset(burst, kCan, kCancelCount);
  port_write_block(line, static_cast<int32_t>(sizeof burst), burst);
}

// Copies at most size-1 characters and a NUL.
void copy_text(char* to, size_t size, const char* from) {
  size_t n = from != nullptr ? ::strnlen(from, size - 1) : 0;
  if (n > 0) std::memcpy(to, from, n);
  to[n] = '\0';
}

// The caller's text from a 1024-byte window; false when no NUL ends it there.
bool read_text(const char* caller, std::string* text) {
  if (caller == nullptr) {
    text->clear();
    return true;
  }
  MappedBuffer mapped(caller, kListMapSize);
  if (!mapped) return false;
  const char* s = static_cast<const char*>(mapped.get());
  const size_t n = ::strnlen(s, kListMapSize);
  if (n == kListMapSize) return false;
  text->assign(s, n);
  return true;
}

// The transfer log: created anew, a regular file only. A FIFO with no
// reader (or one with a reader, or a device) would hold the batch in the
// open or the writes: it is opened without waiting, looked at and let go,
// and the driver's event log says why the batch has no log.
int open_transfer_log(const std::string& name) {
  const std::string path = platform::map_path(name);
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  struct stat st {};
  const bool regular = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const int flags = regular ? ::fcntl(fd, F_GETFL) : -1;
  if (regular && flags >= 0 && ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) == 0 && ::ftruncate(fd, 0) == 0) return fd;
  const bool refused = (fd >= 0 && !regular) || errno == ENXIO;
  if (fd >= 0) ::close(fd);
  log_telnet_record(refused ? kLogNotRegular : kLogNotOpened, name);
  return -1;
}

// The worker's end steps (also for a run that never reached the protocol).
// A batch that was stopped (aborted, or its line goes) hands on what its
// transmit ring still holds (the cancel sequence, which its quiet second
// has mostly handed on already) without waiting for a line that takes
// nothing: a flush waits up to ten seconds for a line held by its flow
// control.
void finish_worker(TransferBatch* b, PortObject* port) {
  if (port != nullptr) {
    if (!b->telnet_line() && port->tx_ring.count > 0) {
      if (stop_requested(port) != kStopNone) push_tx_ring(port);
      else flush_tx_ring(port);
    }
    detach_rings(port);
    port->stop_request = nullptr;
  }
  if (b->log_fd >= 0) ::close(b->log_fd);
  b->log_fd = -1;
  if (b->telnet_line()) {
    if (port != nullptr) port_call(port, &PortOperations::destroy);
    b->telnet.free_instance();
  } else if (port != nullptr) {
    port->batch = nullptr;
  }
}

void run_protocol(TransferBatch* b, PortObject* port) {
  const ProtocolInfo* info = protocol_info(b->protocol);
  if (info == nullptr) {
    // An unknown protocol moves nothing: that is not a successful run.
    b->last_success = 0;
    return;
  }
  {
    std::lock_guard<std::mutex> lock(b->display_lock);
    copy_text(b->label, sizeof b->label, info->label);
  }
  const std::string ini = config_directory() + kTransferIni;
  const std::vector<int32_t> options = batch_options(b->protocol, b->receiving != 0, ini);
  const EngineEntry entry = b->receiving ? info->receive : info->send;
  EntryCall call;
  call.port = port;
  call.text = (!b->receiving || info->receive_takes_name) ? b->list.c_str() : nullptr;
  call.status = batch_status_hook;
  call.options = options.data();
  call.receive_folder = b->receive_dir;
  finish_run(b, run_protocol_entry(entry, call));
}

// The worker lets go of its line: a port object a close handed it is
// closed now, and the line may be opened again.
void let_go_of_line(TransferBatch* b) {
  PortObject* held = nullptr;
  void (*close)(PortObject*) = nullptr;
  bool abandoned = false;
  {
    std::lock_guard<std::mutex> lock(b->handover_lock);
    b->worker_done = true;
    held = b->held_port;
    close = b->close_held;
    abandoned = b->abandoned;
    b->held_port = nullptr;
  }
  if (held != nullptr && close != nullptr) close(held);
  if (abandoned) slots(port_index(b->line)).held = false;
}

void signal_end(TransferBatch* b) {
  if (b->ended_signal < 0) return;
  const uint64_t one = 1;
  ssize_t ignored = ::write(b->ended_signal, &one, sizeof one);
  (void)ignored;
}

int run_worker(TransferBatch* b) {
  PortObject* port = nullptr;
  try {
    b->receiving = b->direction == 'R' ? 1 : 0;
    b->log_fd = -1;
    if (!b->log_name.empty()) b->log_fd = open_transfer_log(b->log_name);
    if (b->telnet_line()) {
      port = make_telnet_adaptor(b->node(), b);
      b->telnet.init_instance();
    } else {
      port = b->serial_port;
    }
    if (port == nullptr) {
      b->last_success = 0;
      finish_worker(b, port);
      return 0;
    }
    port->batch = b;
    port->stop_request = b->abort_flag;
    {
      std::lock_guard<std::mutex> lock(b->display_lock);
      b->batch_start = 0;
      b->batch_cps = 0;
      b->block_at_file_start = 0;
      b->file_errors = b->finished_errors = 0;
      b->next_update = time_secs();
      b->last_success = 1;
    }
    if (!b->receiving && b->list.empty()) {
      finish_worker(b, port);
      return 0;
    }
    const bool rings = b->receiving ? attach_rings(port, kReceiveRxRing, kReceiveTxRing)
                                    : attach_rings(port, kSendRxRing, kSendTxRing);
    if (!rings) {
      b->last_success = 0;
    } else {
      run_protocol(b, port);
    }
    finish_worker(b, port);
  } catch (...) {
    b->last_success = 0;
    try {
      finish_worker(b, port);
    } catch (...) {
    }
  }
  return 0;
}

int worker_body(const std::shared_ptr<TransferBatch>& batch) {
  TransferBatch* b = batch.get();
  run_worker(b);
  let_go_of_line(b);
  signal_end(b);
  return 0;
}

// The end of a batch whose worker has ended: its results go to the line's
// slots, the record goes, the telnet line is no longer marked. A worker
// that still runs (it outlived its line's close) is published as it
// stands, as a failure: its counts are read under its lock, since it may
// still write them.
void publish_results(BatchSlots& s, const std::shared_ptr<TransferBatch>& b, bool ended = true) {
  int32_t bytes = 0, files = 0, cps = 0, success = 0;
  {
    std::lock_guard<std::mutex> lock(b->display_lock);
    bytes = b->bytes_done + (ended ? 0 : std::max(0, b->file_bytes));
    files = b->files_begun;
    cps = b->batch_cps;
    success = ended ? b->last_success : 0;
  }
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.bytes = bytes;
    s.files = files;
    s.cps = cps;
    s.last_success = success;
    if (s.record == b) s.record.reset();
  }
  if (b->telnet_line()) set_transfer_mark(b->node(), false);
}

// Waits for the batch's worker to end, at most `ms` on the clock.
bool worker_ends_within(TransferBatch* b, int32_t ms) {
  pollfd p{b->ended_signal, POLLIN, 0};
  platform::Timeout limit(static_cast<uint32_t>(ms));
  for (;;) {
    if (platform::clock().wait(&p, 1, limit.remaining()) > 0) return true;
    if (limit.expired()) return false;
  }
}

}  // namespace

TransferBatch::TransferBatch() : ended_signal(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

TransferBatch::~TransferBatch() {
  if (ended_signal >= 0) ::close(ended_signal);
}

bool TransferBatch::telnet_line() const { return is_telnet_index(port_index(line)); }

void start_batch(int32_t line, int32_t protocol, const char* list, void* window, char direction,
                 const TelnetOperations& telnet_operations) {
  if (!passes_open_test(line)) return;
  const int index = port_index(line);
  BatchSlots& s = slots(index);
  // A worker that outlived the line's close still works on it: no other
  // batch starts beside it.
  if (s.held.load()) return;
  void* display = translate_window(window);
  std::string text;
  const bool list_ok = read_text(list, &text);
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.window = display;
    s.abort = 0;
    s.bytes = s.files = s.last_success = 0;
  }
  port_record(index).worker.clear();
  // A list that does not end within the window it is read from is refused
  // rather than cut into other names; the cleared results tell the failure.
  if (!list_ok) return;

  std::shared_ptr<TransferBatch> b;
  if (allocation_allowed()) b = std::shared_ptr<TransferBatch>(new (std::nothrow) TransferBatch);
  if (b == nullptr) {
    send_cancel_burst(line);
    return;
  }
  const bool telnet = is_telnet_index(index);
  if (telnet) {
    b->telnet = telnet_operations;
    set_transfer_mark(index - kSerialLines, true);
  }
  b->window = display;
  b->line = line;
  b->protocol = protocol;
  b->serial_port = telnet ? nullptr : port_record(index).port_object.load();
  b->file_start = time_secs();
  b->abort_flag = &s.abort;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    b->log_name = s.log_name;
    b->receive_dir = s.receive_dir;
  }
  b->list = std::move(text);
  b->direction = direction;

  int error = 0;
  std::unique_ptr<platform::Thread> worker;
  // The worker makes its message queue (which the idle hook and the telnet
  // adaptor look at) before the start returns. Making it registers the
  // thread's clean-up with the loader; a worker doing that for the first
  // time while the library is being unloaded (dlclose holds the loader's
  // lock and waits for the worker) would never get the lock.
  auto queue_made = std::make_shared<platform::Semaphore>(0, 1);
  if (!g_fail_next_start.exchange(false))
    worker = platform::Thread::start(
        [b, queue_made] {
          platform::Message m;
          platform::peek_message(&m, false);
          queue_made->release();
          return worker_body(b);
        },
        platform::kSystemThreadStack, {}, &error);
  if (worker != nullptr) queue_made->wait();
  if (worker == nullptr) {
    platform::message_box(nullptr, kFailedToStartThread, kDebugCaption);
    if (telnet) set_transfer_mark(index - kSerialLines, false);
    b.reset();
    send_cancel_burst(line);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.record = b;
  }
  port_record(index).worker.hold_thread(std::move(worker));
}

int32_t batch_done(int32_t line) {
  if (!passes_open_test(line)) return 1;
  const int index = port_index(line);
  BatchSlots& s = slots(index);
  WorkerSlot& worker = port_record(index).worker;
  std::shared_ptr<TransferBatch> b;
  void* window = nullptr;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    b = s.record;
    window = s.window;
  }
  if (b == nullptr || worker.empty()) return 1;
  if (b->window.load() != window) b->window = window;
  platform::yield_thread();
  // Whether the worker has ended is asked before the texts are looked at:
  // its last texts (the end of its last file) may come after the look, and
  // a poll that found the worker ended after it would publish the results
  // with the display left one refresh short. Asked first, a poll that sees
  // the end also sees everything the worker wrote.
  const bool ended = !worker.running();

  // Copy what changed under the record's lock; write the controls after.
  bool refresh = false, file_change = false;
  char label[kLabelSize], base[kBaseNameSize], count[kFileCountSize];
  char texts[kTextCount][kTextSize];
  int32_t file_percent = 0, batch_percent = 0;
  {
    std::lock_guard<std::mutex> lock(b->display_lock);
    if (b->texts_changed) {
      refresh = true;
      b->texts_changed = 0;
      file_change = b->file_changed != 0;
      b->file_changed = 0;
      std::memcpy(label, b->label, sizeof label);
      std::memcpy(base, b->base_name, sizeof base);
      std::memcpy(count, b->file_count, sizeof count);
      std::memcpy(texts, b->texts, sizeof texts);
      file_percent = b->file_percent;
      batch_percent = b->batch_percent;
    }
  }
  if (refresh) {
    if (file_change) {
      set_control_text(window, kControlLabel, label);
      set_control_text(window, kControlBaseName, base);
      set_control_text(window, kControlFileSize, texts[kTextFileSize]);
      set_control_text(window, kControlTotalBlocks, texts[kTextTotalBlocks]);
      set_control_text(window, kControlFileCount, count);
    }
    for (const RefreshControl& c : kRefreshControls) set_control_text(window, c.control, texts[c.text]);
    send_control_message(window, kGaugeFile, kGaugeSetPosition, static_cast<uintptr_t>(file_percent), 0);
    send_control_message(window, kGaugeBatch, kGaugeSetPosition, static_cast<uintptr_t>(batch_percent), 0);
  }
  if (b->telnet_line()) transfer_poll(b->node());
  if (!ended) return 0;

  worker.clear();  // the thread has ended: everything it wrote is visible
  publish_results(s, b);
  return 1;
}

bool stop_batch(int32_t line) {
  if (!passes_open_test(line)) return true;
  const int index = port_index(line);
  BatchSlots& s = slots(index);
  std::shared_ptr<TransferBatch> b;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    b = s.record;
  }
  if (b == nullptr) return true;
  // The run stops at once wherever it waits (and at its next progress
  // check otherwise), sends the cancel sequence and ends, waiting for
  // nothing more; the line and its port object stay until the worker has.
  s.abort = kStopClose;
  WorkerSlot& worker = port_record(index).worker;
  // Without its end signal (no descriptor was left for it) the worker is
  // waited for as long as it takes.
  if (b->ended_signal < 0 || worker_ends_within(b.get(), kStopWaitMs)) {
    worker.join_thread();
    publish_results(s, b);
    return true;
  }
  {
    std::lock_guard<std::mutex> lock(b->handover_lock);
    if (b->worker_done) {
      // It let go of the line just now.
      worker.join_thread();
      publish_results(s, b);
      return true;
    }
    b->abandoned = true;
    s.held = true;
  }
  {
    std::lock_guard<std::mutex> lock(s.lock);
    s.outlived = b;
  }
  // Left to end on its own; the unload still waits for it.
  if (std::unique_ptr<platform::Thread> thread = worker.take_thread()) {
    AbandonedWorkers& a = abandoned_workers();
    std::lock_guard<std::mutex> lock(a.lock);
    a.threads.push_back(std::move(thread));
  }
  publish_results(s, b, false);
  return false;
}

void hand_line_to_batch(int32_t line, PortObject* port, void (*close)(PortObject*)) {
  if (port == nullptr || close == nullptr) return;
  BatchSlots& s = slots(port_index(line));
  std::shared_ptr<TransferBatch> b;
  {
    std::lock_guard<std::mutex> lock(s.lock);
    b = s.outlived.lock();
  }
  if (b != nullptr) {
    std::lock_guard<std::mutex> lock(b->handover_lock);
    if (!b->worker_done) {
      b->held_port = port;
      b->close_held = close;
      return;
    }
  }
  close(port);
}

bool line_held_by_batch(int32_t line) {
  if (has_no_device(line)) return false;
  return slots(port_index(line)).held.load();
}

namespace {
template <typename F>
int32_t read_slot(int32_t line, F&& f) {
  // The results outlive the line's close: only a number that names no line
  // reads nothing.
  if (has_no_device(line)) return 0;
  BatchSlots& s = slots(port_index(line));
  std::lock_guard<std::mutex> lock(s.lock);
  return f(s);
}
}  // namespace

int32_t batch_files(int32_t line) { return read_slot(line, [](BatchSlots& s) { return s.files; }); }
int32_t batch_bytes(int32_t line) { return read_slot(line, [](BatchSlots& s) { return s.bytes; }); }
int32_t batch_cps(int32_t line) { return read_slot(line, [](BatchSlots& s) { return s.cps; }); }
int32_t batch_last_file_success(int32_t line) {
  return read_slot(line, [](BatchSlots& s) { return s.last_success; });
}

int32_t abort_batch(int32_t line) {
  if (!passes_open_test(line)) return 0;
  const int index = port_index(line);
  uint8_t none = kStopNone;
  slots(index).abort.compare_exchange_strong(none, kStopAbort);  // a close asked for already stays
  return index;
}

void set_batch_window(int32_t line, void* window) {
  if (!passes_open_test(line)) return;
  BatchSlots& s = slots(port_index(line));
  void* display = translate_window(window);
  std::lock_guard<std::mutex> lock(s.lock);
  s.window = display;
}

void set_batch_log_file(int32_t line, const char* path) {
  if (!passes_open_test(line)) return;
  // Taken whole: a name cut to a fixed length would be another file. A name
  // that does not end within its window cannot be read whole, so the line
  // gets no log rather than a log under a part of that name.
  std::string text;
  if (!read_text(path, &text)) text.clear();
  BatchSlots& s = slots(port_index(line));
  std::lock_guard<std::mutex> lock(s.lock);
  s.log_name = std::move(text);
}

int32_t set_batch_receive_dir(int32_t line, const char* path) {
  if (!passes_open_test(line)) return 0;
  std::string text;
  if (!read_text(path, &text)) return 0;
  std::string folder;
  if (!text.empty()) {
    // Made absolute now, so that a later change of the current folder does
    // not move it; a folder that is not there is refused rather than found
    // missing by the first file of a batch.
    std::error_code ec;
    const std::filesystem::path absolute = std::filesystem::absolute(platform::map_path(text), ec);
    if (ec || !std::filesystem::is_directory(absolute, ec)) return 0;
    folder = absolute.lexically_normal().string();
  }
  BatchSlots& s = slots(port_index(line));
  std::lock_guard<std::mutex> lock(s.lock);
  s.receive_dir = std::move(folder);
  return 1;
}

std::string batch_log_slot(int32_t line) {
  BatchSlots& s = slots(port_index(line));
  std::lock_guard<std::mutex> lock(s.lock);
  return s.log_name;
}

void reset_batch_slots() {
  for (int index = 0; index < kPortIndexes; ++index) slots(index).abort = kStopClose;
  {
    // Workers that outlived a close: they closed (or close now) the port
    // objects handed to them before the library's objects go.
    AbandonedWorkers& a = abandoned_workers();
    std::vector<std::unique_ptr<platform::Thread>> threads;
    {
      std::lock_guard<std::mutex> lock(a.lock);
      threads.swap(a.threads);
    }
    for (auto& t : threads) t->join();
    std::vector<std::unique_ptr<platform::Thread>>().swap(a.threads);
  }
  for (int index = 0; index < kPortIndexes; ++index) {
    port_record(index).worker.clear_and_join();
    BatchSlots& s = slots(index);
    s.held = false;
    std::lock_guard<std::mutex> lock(s.lock);
    if (s.record != nullptr && s.record->telnet_line()) set_transfer_mark(s.record->node(), false);
    s.window = nullptr;
    s.abort = 0;
    s.record.reset();
    s.outlived.reset();
    s.bytes = s.files = s.cps = s.last_success = 0;
    // Their memory too: the slots outlive the unload, and a cleared string
    // would keep its buffer past the library's end.
    std::string().swap(s.log_name);
    std::string().swap(s.receive_dir);
  }
}

void fail_next_worker_start() { g_fail_next_start = true; }

}  // namespace corvane::linedrv
