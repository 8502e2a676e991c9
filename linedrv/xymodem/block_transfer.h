// One file moved by blocks: the block sender and the block receiver that
// serve all five kinds, and the steps of them that Ymodem's block 0
// exchange uses on its own job.
#pragma once
#include <cstdint>

#include "linedrv/xymodem/xymodem_job.h"

namespace corvane::linedrv::xymodem {

// Texts of the block sender.
constexpr char kTraceComplete[] = "File transmission complete";
constexpr char kTraceSendingBlock[] = "Sending block %ld";
constexpr char kTraceStartupBlock[] = "Sending YMODEM startup block";
constexpr char kTraceTerminationBlock[] = "Sending YMODEM termination block";
constexpr char kTraceFirstCharFailed[] = "Error sending first character";
constexpr char kTraceNumberFailed[] = "Error sending block number";
constexpr char kTraceCheckFailed[] = "Error sending checksum";
constexpr char kTraceErrorLimit[] = "Exceeded maximum error count";
constexpr char kTraceChecksumFallback[] = "Falling back to checksum mode";
constexpr char kTraceRemoteCancel[] = "Remote end sent cancel code";
constexpr char kTraceFileEnded[] = "File ended at %ld of %ld bytes";
constexpr char kTraceEotUnanswered[] = "No answer to EOT; every block was acknowledged";
// Texts of the block receiver.
constexpr char kTraceEndOfFile[] = "End of file, cleaning up";
constexpr char kTraceBadNumbers[] = "Bad block numbers %02x %02x";
constexpr char kTraceDuplicate[] = "Duplicate block %ld";
constexpr char kTraceOutOfSequence[] = "Bad block number waiting for number %ld";
constexpr char kTraceBadCrc[] = "Bad CRC on block number %ld";
constexpr char kTraceBadChecksum[] = "Bad checksum on block number %ld";
constexpr char kTraceBlockRead[] = "Read %d byte block %ld";
constexpr char kTraceAnswering[] = "Sender waits for answers: answering each block";

// Waits: a step of the timed reads (each step checks progress); the
// receiver's wait for a block's first character (before block 2, then
// after); each further byte of a block; the silence that ends discarding
// garbage; the shorter silence after a bad block before asking for it again;
// the silence that makes an EOT an EOT rather than a byte of a block whose
// first character was lost.
constexpr int32_t kStepMs = 1000;
constexpr int32_t kFirstBlockWaitMs = 5000;
constexpr int32_t kBlockWaitMs = 10000;
constexpr int32_t kByteWaitMs = 1000;
constexpr int32_t kGarbageQuietMs = 1000;
constexpr int32_t kResyncQuietMs = 200;
constexpr int32_t kEotQuietMs = 100;
// A streaming receiver that hears nothing for this long after a block takes
// it that the sender waits for an answer (see receive_block).
constexpr int32_t kStreamPauseMs = 1000;
// While a non-streaming sender's output is still queued for the line (a
// slow line), its answer wait does not run, for at most this long.
constexpr int32_t kQueuedOutputLimitMs = 60000;
// The receiver's turnaround: a sender's reply to what the receiver sent (a
// block or EOT after an answer; the first block after a start character)
// goes out only this long after that byte arrived. Receivers such as
// lrzsz's clear their input just after each byte they send; a reply that
// comes back faster (a pty, a local line, a receiver held off the processor
// between its write and its clear) is thrown away and costs the receiver's
// own time-out: 5 s for a data block, 10 s or more for block 0 and block 1.
// rb on a busy two-core machine (a build running beside it) cleared within
// 4.5 ms of an answer, and up to 9 ms after a start character, which
// follows its heaviest work (starting up, a file opened or closed): that
// gets the longer pause. On a real line the pause costs about 3 % of a
// 1024-byte block at 57600 bit/s.
constexpr int32_t kAnswerTurnaroundMs = 5;
// The answer to EOT. Receivers answer it only once they are sure no block
// follows (rx after a second of quiet; an EOT that comes meanwhile makes the
// pair garbage to it), so EOT goes again only after a longer silence. lrzsz
// clears its terminal as it exits, just after that answer, which on a pty
// throws the answer away unless it was read within a few milliseconds. So a
// receiver that has acknowledged every block and stays silent through three
// copies of EOT has taken the file and left: the file is delivered.
constexpr int32_t kEotAnswerWaitMs = 2000;
constexpr int32_t kEotCopies = 3;
constexpr int32_t kStartTurnaroundMs = 100;

// What the receiver made of the line: a block (its first character; the
// data in the job's block buffer, its length in block_length), an EOT, or a
// failure (the status says why).
constexpr int32_t kBlockFailed = -1;

// The block sender: sends the job's file (the walker's next one when the
// job has a walker) once the receiver asks, block by block, then EOT.
// Failures leave the status and clean up.
void send_file(XymodemJob& job);

// The block receiver: stores what the sender sends into the job's file
// (local_path), created anew, until EOT. Failures leave the status and
// clean up.
void receive_file(XymodemJob& job);

// The receiver's start character for the job's state: NAK from block 2 on;
// before that "G" for the streaming kinds, "C" with CRC-16, NAK without.
// False (status -603) when it could not be sent.
bool send_start(XymodemJob& job);
// Waits for the receiver's start character. False when the run must end
// (status set: -606 cancelled, -608 ten failures, or a stop).
bool wait_for_start(XymodemJob& job);
// Receives the next block (the job's block number is the one expected):
// kSoh or kStx with the block in hand, kEot, or kBlockFailed.
int32_t receive_block(XymodemJob& job);

// The sender's view of what came back for a block.
enum class Answer { Ack, NoAck, Stop };
// Sends the block in hand (block_length 0: EOT). False when it could not
// be sent (status set).
bool send_block(XymodemJob& job);
// Waits for the answer to the block just sent, up to `timeout_ms` once the
// block has left.
Answer wait_for_answer(XymodemJob& job, int32_t timeout_ms);

}  // namespace corvane::linedrv::xymodem
