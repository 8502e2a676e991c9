// The life of a job inside a protocol run: job start, the progress check
// through which a run reports and learns that it must stop, the clean-up
// with its cancel sequence, and the trace.
#pragma once
#include <cstdint>

#include "linedrv/engine/transfer_job.h"

namespace corvane::linedrv {

// Block buffer sizes: Kermit's packet buffer, everyone else's block.
constexpr int32_t kKermitBlockSize = 128;
constexpr int32_t kBlockSize = 1024;

// The trace buffer: 84 bytes, so at most 83 characters reach the hook.
constexpr int kTraceBufferSize = 84;

// The cancel sequence: ten CAN (24) then ten backspaces (8).
constexpr int kCancelSequenceLength = 20;
extern const uint8_t kCancelSequence[kCancelSequenceLength];

// How long cleanup() listens for (and discards) what the other end still
// sends after a failed run.
constexpr int32_t kCleanupQuietMs = 1000;

// Texts of the engine core.
constexpr char kTraceNoBuffer[] = "Failed to allocate XFER buffer(s)";
constexpr char kTraceAborted[] = "Transfer aborted...";

// Every protocol run starts with this: status 0, both error counts 0, no open
// file, position -1, block length -1, block number 1 (Kermit 0), a block
// buffer of 128 bytes (Kermit) or 1024 (all others), the port's last error
// cleared and one progress check.
// False when the run must end at once: no memory for the buffer (trace,
// status -601) or the progress check said stop. The job is cleaned up then;
// the protocol just returns.
bool start_job(TransferJob& job);

// The progress check: status hook; status -605 stops (the run unwinds, its
// own path cleans up); another negative status goes on; the user-abort check
// and the carrier watch may stop the run (status, "Transfer aborted...",
// cleanup). True when the run must stop.
bool progress_check(TransferJob& job);

// The run's last report: event 3 and a progress check. Once the session
// has been closed with the other end (every file confirmed, the closing
// exchange done), a stop the check asks for (the line dropping as the
// caller hangs up right after the transfer, an abort that came too late)
// reports the end without turning the run into a failure or sending the
// cancel sequence to no one.
void report_run_end(TransferJob& job, bool session_closed);

// Closes the open file (close_and_stamp); after a failed run (status not 0)
// sends the cancel sequence for Xmodem and Ymodem kinds, and for Zmodem while
// the block buffer exists, then waits one second and discards what arrives;
// frees the block buffer and destroys the walker. Safe to call again: each
// step checks what is still held, and the cancel and the quiet wait happen
// once per job.
void cleanup(TransferJob& job);

// Formats a trace text into 84 bytes (longer texts are cut at 83 characters)
// and hands it to the job's trace hook; nothing when the job has none.
void trace(const TransferJob& job, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace corvane::linedrv
