// Kermit packets on the port: sending a packet (with the other side's pad
// characters and end of line), reading one with its timeouts, the sender's
// send-and-wait, counting errors, and the error packet.
#pragma once
#include <cstdint>

#include "linedrv/kermit/kermit_job.h"

namespace corvane::linedrv::kermit {

// What read_packet gives besides a packet's type letter.
enum ReadResult : int32_t {
  kReadStopped = -1,   // the run must stop (the error packet has gone out)
  kReadTimedOut = -2,  // nothing came in time
  kReadBad = -3,       // a damaged packet
};

// Reading waits this long for each character of a packet, and checks
// progress at least this often while waiting for a mark.
constexpr int32_t kCharacterWaitMs = 1000;
// Characters before an end of line that make a packet whose mark was lost.
constexpr int32_t kLostMarkCharacters = kShortestPacket;
// Consecutive errors that end a run.
constexpr int32_t kErrorsInARow = 10;
// While the S packet has had no answer for less than the other side's TIME,
// a second of silence sends it again: a receiver started just after the
// sender empties its input as it starts, and the S packet that came before
// is gone.
constexpr int32_t kSendInitRepeatS = 1;

// Texts of the packet layer.
constexpr char kTraceSendError[] = "Error sending buffer";
constexpr char kTraceRemoteAbort[] = "Aborted from remote end";
constexpr char kTraceNak[] = "Received a Nak packet";
constexpr char kTraceTimedOut[] = "Timed out waiting for packet";
constexpr char kTraceBadAck[] = "Received a bad ACK packet number";
constexpr char kTraceFunny[] = "Funny packet";
constexpr char kTraceLateAck[] = "Received a late ACK packet";

// Sends a packet numbered by the job's packet number (modulo 64) with the
// check in use (`check_type` 0) or the one given, after the other side's pad
// characters; it is kept for send_again. False (status -612 unless a stop
// set another, cleanup done) when it could not go out.
bool send_packet(KermitJob& job, uint8_t type, const uint8_t* data = nullptr, int32_t count = 0,
                 int check_type = 0);
bool send_again(KermitJob& job);

// Reads one packet into the block buffer (job.last): its type letter, or a
// ReadResult. The mark is awaited for the other side's TIME seconds (or
// `mark_wait_s` when above 0), whatever arrives meanwhile; each further
// character for one second. A stop (abort, carrier) sends the error packet.
int32_t read_packet(KermitJob& job, int32_t mark_wait_s = 0);

// Counts an error; true when it was the tenth in a row: status -610, the
// error packet has gone out.
bool count_error(KermitJob& job);

// The sender's step: sends the packet and reads answers until the other
// side acknowledges it (the packet number moves on; true), sending it again
// after a NAK, a timeout, a wrong acknowledgement or a damaged answer. A
// NAK of the next packet counts as the acknowledgement, except for S. An S
// packet still unanswered goes again after each second of silence within
// the first TIME (kSendInitRepeatS); a whole TIME of silence is the
// counted timeout. Once S is acknowledged, an acknowledgement of S while
// the next packet waits is passed over as many times as S went out more
// than once ("Received a late ACK packet"): it answers one of its copies;
// a second without an answer after it sends the packet again (uncounted).
// False when the run ends (the other side's E packet, ten errors, a stop).
bool send_and_wait(KermitJob& job, uint8_t type, const uint8_t* data = nullptr, int32_t count = 0,
                   int check_type = 0);

// The error packet: once a run has failed (status not 0) an empty E packet
// goes out, then the clean-up.
void error_packet(KermitJob& job);

// Whether a run stopped with `status` while only the closing exchange was
// under way (B sent, or B taken and its answer going out) means the other
// side has gone or the stop came too late to matter: a lost carrier, an
// abort, a line that took no more output or input.
constexpr bool gone_at_close(int32_t status) {
  return status == kCarrierLost || status == kAbortedByUser || status == kCharSendFailed ||
         status == kBufferSendFailed;
}

// The packet number modulo 64.
constexpr int32_t sequence_of(int32_t number) {
  return ((number % kSequenceModulo) + kSequenceModulo) % kSequenceModulo;
}

}  // namespace corvane::linedrv::kermit
