// The transfer batch exports: each checks the line, calls the batch layer
// and answers; nothing is thrown across.
#include "corvane/linedrv.h"

#include "linedrv/front/driver_lifecycle.h"
#include "linedrv/transfer/batch.h"

namespace {

using namespace corvane::linedrv;

template <typename F>
int32_t guarded(int32_t nothing, F&& f) noexcept {
  if (!driver_loaded()) return nothing;
  try {
    return f();
  } catch (...) {
    return nothing;
  }
}

}  // namespace

extern "C" {

void DRVCOM_SEND_FILES(int32_t line, int32_t protocol, const char* files, void* window) {
  guarded(0, [&] {
    start_batch(line, protocol, files, window, 'S');
    return 0;
  });
}

void DRVCOM_RECEIVE_FILES(int32_t line, int32_t protocol, const char* files, void* window) {
  guarded(0, [&] {
    start_batch(line, protocol, files, window, 'R');
    return 0;
  });
}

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

}  // extern "C"
