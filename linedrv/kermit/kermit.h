// Kermit in the transfer engine: the sender and receiver runs behind the
// engine's two Kermit entry points.
#pragma once

#include "linedrv/engine/transfer_job.h"

namespace corvane::linedrv::kermit {

// Registers the Kermit send and receive runs with the engine's entry points.
void register_kermit();

// The runs (the entry front has filled the job, a KermitJob).
void run_send(TransferJob& job);
void run_receive(TransferJob& job);

}  // namespace corvane::linedrv::kermit
