// Xmodem and Ymodem in the transfer engine: the runs behind the engine's
// Xmodem, Xmodem-1K and Ymodem entry points (with option 1011, Xmodem-1K-G
// and Ymodem-G).
#pragma once

#include "linedrv/engine/transfer_job.h"

namespace corvane::linedrv::xymodem {

// Registers the six runs with the engine's entry points.
void register_xymodem();

// The runs (the entry front has filled the job, an XymodemJob): one file
// each way for the Xmodem kinds, batches for the Ymodem kinds.
void run_xmodem_send(TransferJob& job);
void run_xmodem_receive(TransferJob& job);
void run_ymodem_send(TransferJob& job);
void run_ymodem_receive(TransferJob& job);

}  // namespace corvane::linedrv::xymodem
