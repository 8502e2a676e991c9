// The transfer batch exports: each checks the line, calls the batch layer
// and answers; nothing is thrown across.
#include "corvane/linedrv.h"

#include "corvane/linedrv_telnet.h"
#include "linedrv/front/guarded.h"
#include "linedrv/transfer/batch.h"

namespace {

using namespace corvane::linedrv;

// What a batch on a telnet line works through: the telnet exports.
TelnetOperations telnet_exports() {
  // Each field takes the matching telnet export of this library, so a batch's line I/O goes back
  // through the same guarded entry points a host calls; a fresh table is built for every start.
  TelnetOperations t;
  t.init_instance = INITINSTANCETEL;
  t.free_instance = FREEINSTANCETEL;
  t.on_line = TELNET_ON_LINE;
  t.read_char = TELNET_READ_CHAR;
  t.peek_char = TELNET_PEEK_CHAR;
  t.write_char = TELNET_WRITE_CHAR;
  t.write_buffer = TELNET_WRITE_BUFFER;
  t.read_buffer = TELNET_READ_BUFFER;
  t.tx_free = TELNET_SPACE_FREE_IN_TX_BUFFER;
  t.tx_used = TELNET_SPACE_USED_IN_TX_BUFFER;
  t.rx_free = TELNET_SPACE_FREE_IN_RX_BUFFER;
  t.rx_used = TELNET_SPACE_USED_IN_RX_BUFFER;
  t.clear_tx = TELNET_CLEAR_TX_BUFFER;
  return t;
}

}  // namespace

extern "C" {

// Answers nothing: the caller learns how the batch went through DRVCOM_ISTRANSFILESDONE and the
// counters below. The 'S' passed to start_batch selects sending.
void DRVCOM_SEND_FILES(int32_t line, int32_t protocol, const char* files, void* window) {
  guarded(0, [&] {
    start_batch(line, protocol, files, window, 'S', telnet_exports());
    return 0;
  });
}

// Same path as the send export, with 'R' selecting receiving; both directions share start_batch
// and the telnet table.
void DRVCOM_RECEIVE_FILES(int32_t line, int32_t protocol, const char* files, void* window) {
  guarded(0, [&] {
    start_batch(line, protocol, files, window, 'R', telnet_exports());
    return 0;
  });
}

// A refused load or a fault answers 1 (done), so a caller polling for completion stops waiting
// instead of polling for a batch that cannot run.
int32_t DRVCOM_ISTRANSFILESDONE(int32_t line) {
  return guarded(1, [&] { return batch_done(line); });
}

int32_t DRVCOM_NUM_FILES_SENT(int32_t line) {
  return guarded(0, [&] { return batch_files(line); });
}

int32_t DRVCOM_NUM_BYTES_SENT(int32_t line) {
  return guarded(0, [&] { return batch_bytes(line); });
}

int32_t DRVCOM_CPS(int32_t line) {
  return guarded(0, [&] { return batch_cps(line); });
}

int32_t DRVCOM_LAST_FILE_SUCCESS(int32_t line) {
  return guarded(0, [&] { return batch_last_file_success(line); });
}

// The answer is abort_batch's own; a refused load or a fault gives 0.
int32_t DRVCOM_ABORT_TRANSFER(int32_t line) {
  return guarded(0, [&] { return abort_batch(line); });
}

void DRVCOM_SET_HWND(int32_t line, void* window) {
  guarded(0, [&] {
    set_batch_window(line, window);
    return 0;
  });
}

void DRVCOM_SETLOGFILE(int32_t line, const char* path) {
  guarded(0, [&] {
    set_batch_log_file(line, path);
    return 0;
  });
}

// The status comes from set_batch_receive_dir; a refused load or a fault gives 0.
int32_t DRVCOM_SET_RECEIVE_DIR(int32_t line, const char* path) {
  return guarded(0, [&] { return set_batch_receive_dir(line, path); });
}

}  // extern "C"
