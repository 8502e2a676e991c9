// Zmodem in the transfer engine: the sender and receiver runs behind the
// engine's two Zmodem entry points.
#pragma once
#include <cstdint>

#include "linedrv/engine/transfer_job.h"

namespace corvane::linedrv::zmodem {

// Registers the Zmodem send and receive runs with the engine's entry points.
void register_zmodem();

// The runs (the entry front has filled the job, a ZmodemJob).
void run_send(TransferJob& job);
void run_receive(TransferJob& job);

}  // namespace corvane::linedrv::zmodem
