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
// goes out only this long after that byte arrived (engine clock ticks: a
// tick must have passed since, for an answer). Receivers such as lrzsz's
// clear their input just after each byte they send; a reply that comes back
// faster (a pty, a local line, a receiver held off the processor between
// its write and its clear) is thrown away, and the receiver asks again only
// after its own time-out. rb clears within a fraction of a millisecond of
// an answer unless it is held off the processor just then; on a socat pty
// pair under load a sender replying at once lost 4 to 7 blocks in 2000,
// one waiting for the next tick about 1 in 7000, and a lost block goes
// again sooner than rb would ask (kQuickRetryFloorMs). After a start character rb has just
// started, opened or closed a file, and has been seen to clear up to 9 ms
// later; a block lost there costs 10 s or more: that pause is longer.
constexpr int32_t kAnswerTurnaroundMs = 1;
constexpr int32_t kStartTurnaroundMs = 100;
// A block whose answer does not come within eight times the slowest of the
// last answers (and at least this long) went into the receiver's clearing:
// it goes once more then, rather than after the receiver's own time-out
// (5 s and a second of quiet for rb) or the answer time-out. Only once the
// receiver has answered kAnswerSamples blocks, only for the block's first
// copy, and only where that is shorter than the answer time-out. The floor
// is longer than a receiver takes to refuse a damaged block: rb reads what
// follows one until a second passes without a byte, then answers NAK; a
// copy sent into that wait is partly thrown away, and rb then takes the
// rest of it for the start of a block, again and again.
// Once a block went again after a silence (its earlier copy unanswered),
// the line must have been quiet that long before it goes once more and
// before the next block: an answer to one of its copies left over would
// pass for the next block's, and a copy sent into another is read from its
// middle. A block refused with NAK goes again at once, as ever.
constexpr int32_t kQuickRetryFloorMs = 1500;
constexpr int32_t kQuickRetryFactor = 8;
constexpr char kTraceQuickRetry[] = "No answer within %d ms: block goes again";
// The answer to EOT. Receivers answer it only once they are sure no block
// follows (rx after a second of quiet; an EOT that comes meanwhile makes the
// pair garbage to it), so EOT goes again only after a longer silence. lrzsz
// clears its terminal and exits a millisecond or two after that answer; on
// a pty the answer has often not reached the other side by then (the kernel
// hands it over a moment later) and is thrown away. So a receiver that has
// acknowledged every block and stays silent through three copies of EOT
// has taken the file and left: the file is delivered.
constexpr int32_t kEotAnswerWaitMs = 2000;
constexpr int32_t kEotCopies = 3;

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
