// The batch's status hook: abort, the file list's count and sizes, the
// display texts and time estimates, file start and end, and the log line.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>

#include "linedrv/ports/driver_ports.h"
#include "linedrv/line/port_object.h"
#include "linedrv/line/serial_port.h"
#include "linedrv/engine/engine_hooks.h"
#include "linedrv/engine/file_layer.h"
#include "linedrv/transfer/batch.h"
#include "linedrv/transfer/protocol_entries.h"
#include "platform/paths.h"

namespace corvane::linedrv {
namespace {

constexpr int32_t kXmodemBlock = 128;
constexpr int32_t kLargeBlock = 1024;

bool is_separator(char c) { return c == ' ' || c == ',' || c == ';'; }

void set_text(TransferBatch* b, DisplayText which, const char* text) {
  std::snprintf(b->texts[which], kTextSize, "%s", text);
}
void set_number(TransferBatch* b, DisplayText which, long value) {
  std::snprintf(b->texts[which], kTextSize, "%ld", value);
}
void set_time(TransferBatch* b, DisplayText which, int32_t seconds) {
  std::snprintf(b->texts[which], kTextSize, "%s", time_text(seconds).c_str());
}

// First call: how many files to expect.
void count_list(TransferBatch* b) {
  b->list_cursor = 0;
  b->files_expected = 1;
  if (b->receiving) {
    b->files_expected = 0;
    b->list_exhausted = 1;
  } else {
    const std::string& l = b->list;
    // Each run of separators with a character after it starts another item.
    for (size_t i = 0; i + 1 < l.size(); ++i)
      if (is_separator(l[i]) && !is_separator(l[i + 1])) ++b->files_expected;
  }
  b->list_counted = 1;
  b->total_expected = 0;
}

// Later calls while sending: the next item's size joins the total.
void size_next_item(TransferBatch* b) {
  const std::string& l = b->list;
  size_t end = b->list_cursor;
  while (end < l.size() && !is_separator(l[end])) ++end;
  const std::string item = l.substr(b->list_cursor, end - b->list_cursor);
  while (end < l.size() && is_separator(l[end])) ++end;
  b->list_cursor = end;
  if (!item.empty()) {
    // Looked at, not opened: an item naming a FIFO would hold the batch in
    // the open until something wrote to it.
    struct stat st {};
    if (::stat(platform::map_path(item).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
      const int64_t room = INT32_MAX - static_cast<int64_t>(b->total_expected);
      b->total_expected += static_cast<int32_t>(std::min<int64_t>(st.st_size, std::max<int64_t>(room, 0)));
    }
  }
  ++b->items_sized;
  if (b->items_sized >= b->files_expected || b->list_cursor >= l.size()) b->list_exhausted = 1;
}

// What of the job's current file has crossed the line in this run: a
// resumed file counts only what was sent this time, not the part that was
// already there.
int32_t bytes_moved(const TransferJob* job) { return std::max(0, job->position - job->start_position); }

int32_t percent(int64_t part, int64_t whole) {
  if (whole <= 0) return 0;
  return static_cast<int32_t>(std::clamp<int64_t>(part * 100 / whole, 0, 100));
}

// Step 4a: the texts, when a display window is set.
void compute_texts(TransferBatch* b, const TransferJob* job, int32_t now) {
  set_number(b, kTextFileSize, job->file_size);
  const int32_t blocks_done = job->block_number - b->block_at_file_start;
  set_number(b, kTextBlocksDone, blocks_done);
  set_number(b, kTextFileBytes, job->position);
  set_number(b, kTextBatchErrors, static_cast<long>(b->file_errors) + b->finished_errors);
  set_number(b, kTextFileErrors, b->file_errors);
  if (job->block_length > 0) {
    const int32_t total = job->file_size / (b->protocol == kProtocolXmodemCrc ? kXmodemBlock : kLargeBlock);
    set_number(b, kTextTotalBlocks, total);
    set_number(b, kTextBlocksLeft, std::max(0, total - blocks_done));
  }
  int32_t file_elapsed = now - b->file_start;
  int32_t cps = 0;
  if (file_elapsed < 1) {
    file_elapsed = 0;
    set_text(b, kTextCps, kNoCps);
  } else {
    cps = bytes_moved(job) / file_elapsed;
    set_number(b, kTextCps, cps);
  }
  b->file_percent = percent(job->position, job->file_size);
  b->batch_percent = percent(static_cast<int64_t>(job->position) + b->bytes_done, b->total_expected);
  const int32_t batch_elapsed = std::max(0, now - b->batch_start);
  set_time(b, kTextFileElapsed, file_elapsed);
  set_time(b, kTextBatchElapsed, batch_elapsed);

  // Time estimates.
  if (cps < 1) {
    for (DisplayText t : {kTextBatchEstimate, kTextBatchLeft, kTextFileEstimate, kTextFileLeft})
      set_text(b, t, kNoEstimate);
    return;
  }
  const int32_t batch_time = b->total_expected / cps;
  const int32_t file_time = job->file_size / cps;
  const bool file_known = file_time >= 1;
  const int32_t file_left = std::max(0, file_time - file_elapsed);
  if (file_known) {
    set_time(b, kTextFileEstimate, file_time);
    set_time(b, kTextFileLeft, file_left);
  } else {
    set_text(b, kTextFileEstimate, kNoEstimate);
    set_text(b, kTextFileLeft, kNoEstimate);
  }
  if (batch_time < 1) {
    set_text(b, kTextBatchEstimate, kNoEstimate);
    set_text(b, kTextBatchLeft, kNoEstimate);
    return;
  }
  set_time(b, kTextBatchEstimate, batch_time);
  if (b->files_begun == b->files_expected) {
    if (file_known) set_time(b, kTextBatchLeft, file_left);  // the last file: its time is the batch's
  } else {
    set_time(b, kTextBatchLeft, std::max(0, batch_time - batch_elapsed));
  }
}

void take_name(TransferBatch* b, const char* name) {
  if (name == nullptr) {
    std::snprintf(b->current_name, kNameSize, "%s", kUnknownName);
    std::snprintf(b->base_name, kBaseNameSize, "%s", kUnknownName);
    return;
  }
  std::snprintf(b->current_name, kNameSize, "%s", name);
  const std::string_view base = strip_path(name);
  std::snprintf(b->base_name, kBaseNameSize, "%.*s", static_cast<int>(base.size()), base.data());
}

// A file is begun. One the open rules skipped (the local copy kept) is not
// stored: its lines go to the log at once, and it is not in hand.
void begin_file(TransferBatch* b, const TransferJob* job) {
  ++b->offers;
  b->last_offer_stored = false;
  b->file_in_hand = true;
  if (job->status != kFileSkipped) return;
  write_log_line(b);
  write_failure_line(b, kFileSkipped, b->current_name);
  b->file_in_hand = false;
}

// A file's end: one that ended with the run's failure (not stored whole)
// says so in the log after its line.
void end_file(TransferBatch* b, const TransferJob* job) {
  b->file_in_hand = false;
  if (job->status < 0 && job->status != kFileSkipped) {
    write_failure_line(b, job->status, b->current_name);
    b->failure_logged = true;
    b->last_offer_stored = false;
  } else {
    b->last_offer_stored = job->status == 0;
  }
}

void hook_body(TransferBatch* b, TransferJob* job) {
  if (b->abort_flag != nullptr && b->abort_flag->load() != kStopNone) job->status = kAbortedByUser;
  if (job->offers_refused > 0) {
    // Offers refused by name before any file opened: the last offer did
    // not arrive.
    std::lock_guard<std::mutex> lock(b->display_lock);
    b->offers += job->offers_refused;
    b->last_offer_stored = false;
    job->offers_refused = 0;
  }
  if (!b->list_counted) {
    count_list(b);
  } else if (!b->receiving && !b->list_exhausted) {
    size_next_item(b);
  }
  if (job->position <= 0 && job->event == kEventProgress) return;
  const int32_t now = time_secs();
  std::lock_guard<std::mutex> lock(b->display_lock);

  const int32_t moved = bytes_moved(job);
  if (job->position > 0 && moved != b->file_bytes) {
    if (now < b->next_update && job->event == kEventProgress) return;
    b->next_update = now + kDisplayIntervalSecs;
    b->file_errors = std::max(b->file_errors, job->errors);
    void* window = b->window.load();
    if (window != b->last_window) {
      b->last_window = window;
      if (window != nullptr) {
        b->next_update = now;
        b->file_changed = 1;
      }
    }
    if (window != nullptr) {
      compute_texts(b, job, now);
      b->texts_changed = 1;
    }
  }
  if (moved > b->file_bytes) b->file_bytes = moved;

  switch (job->event) {
    case kEventFileEnd:  // the file is complete (or given up)
      if (b->current_name[0] == '\0') break;
      b->file_changed = 1;
      b->file_bytes = moved;
      write_log_line(b);
      end_file(b, job);
      b->bytes_done += b->file_bytes;
      b->finished_errors += b->file_errors;
      b->file_bytes = 0;
      b->block_at_file_start = job->block_number;
      b->next_update = now;
      job->errors = 0;
      b->file_errors = 0;
      break;
    case kEventFileStart:  // a new file: names, clocks, the count
      // The line is the host's again for the file, whatever the program at
      // a pty's other end set meanwhile.
      if (!b->telnet_line()) keep_serial_settings(b->serial_port);
      b->file_changed = 1;
      take_name(b, job->file_name);
      b->file_bytes = 0;
      b->file_start = now;
      if (b->files_begun == 0) b->file_errors = b->finished_errors = 0;
      if (job->block_number < b->block_at_file_start) b->block_at_file_start = 0;
      if (b->batch_start == 0) b->batch_start = b->file_start;
      ++b->files_begun;
      if (b->receiving && b->files_begun > b->files_expected) {
        b->files_expected = b->files_begun;
        b->total_expected += job->file_size;
      }
      std::snprintf(b->file_count, kFileCountSize, kFileCountFormat, b->files_begun, b->files_expected);
      begin_file(b, job);
      break;
    case kEventRunEnd:
      // A file still in hand stays, with what of it crossed the line, for
      // the run's end (finish_run) to count and log with the run's result.
      if (b->file_in_hand) break;
      b->file_bytes = 0;
      b->current_name[0] = '\0';
      if (job->status == kFileOpenFailed && job->file_name != nullptr) b->open_failed_name = job->file_name;
      break;
    default:
      break;
  }
  job->event = kEventProgress;
}

}  // namespace

std::string time_text(int32_t seconds) {
  char text[kTextSize];
  std::snprintf(text, sizeof text, kTimeFormat, seconds / 60, seconds % 60);
  return text;
}

namespace {

// One write call per line, as a reader of the log expects whole lines.
void write_log_text(TransferBatch* b, const char* line, int n, size_t size) {
  if (n <= 0) return;
  ssize_t ignored = ::write(b->log_fd, line, std::min<size_t>(static_cast<size_t>(n), size - 1));
  (void)ignored;
}

}  // namespace

void write_log_line(TransferBatch* b) {
  if (b->log_fd < 0) return;
  int32_t elapsed = time_secs() - b->file_start;
  if (elapsed == 0) elapsed = 1;
  if (elapsed < 0) elapsed += kSecondsPerDay;  // midnight passed
  const long cps = b->file_bytes / elapsed;
  char line[kNameSize + 64];
  const int n = std::snprintf(line, sizeof line, kLogLineFormat, protocol_letter(b->protocol, b->receiving != 0),
                              static_cast<long>(b->file_bytes), cps, b->file_errors, b->current_name);
  write_log_text(b, line, n, sizeof line);
}

void write_failure_line(TransferBatch* b, int32_t result, const char* name) {
  if (b->log_fd < 0) return;
  const char letter = protocol_letter(b->protocol, b->receiving != 0);
  char line[kNameSize + 64];
  const int n = name != nullptr
                    ? std::snprintf(line, sizeof line, kLogFailedFormat, letter, static_cast<long>(result), name)
                    : std::snprintf(line, sizeof line, kLogRunFailedFormat, letter, static_cast<long>(result));
  write_log_text(b, line, n, sizeof line);
}

void finish_run(TransferBatch* b, int32_t result) {
  // However the protocol ended a run that was asked to stop (a wait ended
  // by the stop reads as a failed write), the log calls it an abort.
  const bool stopped = b->abort_flag != nullptr && b->abort_flag->load() != kStopNone;
  const int32_t outcome = result < 0 && stopped ? kAbortedByUser : result;
  std::lock_guard<std::mutex> lock(b->display_lock);
  // A run that reported positions of a named file without its start (or
  // its end) has it in hand too.
  if (b->file_in_hand || (b->file_bytes > 0 && b->current_name[0] != '\0')) {
    // Cut off by the run's end: what crossed the line counts, and the log
    // has its line with the failure.
    if (b->file_bytes > 0) b->bytes_done += b->file_bytes;
    write_log_line(b);
    if (outcome < 0) {
      write_failure_line(b, outcome, b->current_name);
      b->failure_logged = true;
    }
    b->file_in_hand = false;
    b->file_bytes = 0;
  } else if (outcome < 0 && !b->failure_logged) {
    write_failure_line(b, outcome, b->open_failed_name.empty() ? nullptr : b->open_failed_name.c_str());
  }
  b->batch_cps = b->bytes_done / std::max(1, time_secs() - b->batch_start);
  if (result < 0) {
    b->last_success = 0;
  } else if (b->receiving && b->offers > 0 && !b->last_offer_stored) {
    // Nothing of what was offered last was stored (refused, skipped, cut
    // off): the batch did not bring the file in.
    b->last_success = 0;
  }
}

void batch_status_hook(TransferJob* job) {
  if (job == nullptr || job->port == nullptr || job->port->batch == nullptr) return;
  auto* b = static_cast<TransferBatch*>(job->port->batch);
  try {
    hook_body(b, job);
  } catch (...) {
    // A fault inside stops the run as if the user had aborted it.
    job->event = kEventProgress;
    job->status = kAbortedByUser;
  }
}

}  // namespace corvane::linedrv
