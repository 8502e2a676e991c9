// Zmodem in the transfer engine: the sender and receiver runs behind the
// engine's two Zmodem entry points, and the process-wide receive buffer
// setting.
#pragma once
#include <cstdint>

#include "linedrv/engine/transfer_job.h"

namespace corvane::linedrv::zmodem {

// Registers the Zmodem send and receive runs with the engine's entry points.
void register_zmodem();

// The runs (the entry front has filled the job, a ZmodemJob).
void run_send(TransferJob& job);
void run_receive(TransferJob& job);

// The receiver's announced buffer: off by default (length 2048). When on,
// the receiver's ZRINIT announces the length and no overlapped I/O, so a
// sender ends a frame with ZCRCW and waits after each `length` bytes. Set by
// a receive batch from XFRCFG.INI; it stays for the process.
struct ReceiveBufferSetting {
  bool on = false;
  int32_t length = 2048;
};
ReceiveBufferSetting receive_buffer_setting();
void set_receive_buffer_setting(const ReceiveBufferSetting& setting);

}  // namespace corvane::linedrv::zmodem
