// Dispatch of an assembled frame (check value, answer, transfer effects) and
// the frame queue with its repeat suppression and text stream retrieval.
#include <cstdint>
#include <cstring>

#include "corvlib/crc32.h"
#include "corvlib/library.h"

namespace corvane::corvlib {
namespace {

// Each answer is a 4-byte group: SOH, STX, the kind ('A' or 'N') and the sequence number.
constexpr uint8_t kSoh = 0x01;
constexpr uint8_t kStx = 0x02;
constexpr uint8_t kAckKind = 'A';
constexpr uint8_t kNackKind = 'N';
constexpr int kAnswerRepeats = 5;
// A frame with a sequence above 10 is dropped with no answer and is never queued.
constexpr uint8_t kMaxSequence = 10;
constexpr int32_t kEmptyStream = 255;

// Reads little-endian, so bytes 01 02 03 04 give 0x04030201.
uint32_t get32(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// Transfer frames that act and are never queued.
bool kept_from_queue(int32_t command) {
  // These command ranges are never queued; they only act through receive_block or
  // transfer_effects.
  return (command >= 1998 && command <= 2004) || (command >= 11999 && command <= 12004);
}

// Compares only the first length data bytes, so leftover bytes past the length never make two
// frames differ.
bool same_frame(const FrameRecord& a, const FrameRecord& b) {
  return a.command == b.command && a.sequence == b.sequence && a.length == b.length &&
         std::memcmp(a.data, b.data, a.length) == 0;
}

}  // namespace

// Sends 20 bytes: the group repeated five times. For example, an ack of sequence 3 is 01 02 'A'
// 03, five times over. The same bytes are also kept in ps.scratch.
void Library::write_answer(int32_t port, PortState& ps, uint8_t kind, uint8_t sequence) {
  // Built in a buffer of its own: a nested dispatch during the write must
  // not change the bytes on their way out.
  uint8_t answer[4 * kAnswerRepeats];
  for (int i = 0; i < kAnswerRepeats; ++i) {
    answer[4 * i] = kSoh;
    answer[4 * i + 1] = kStx;
    answer[4 * i + 2] = kind;
    answer[4 * i + 3] = sequence;
  }
  std::memcpy(ps.scratch, answer, sizeof answer);
  send_bytes(answer, sizeof answer, port);
}

// The assembly layout as read here: the check value at bytes 2–5, the sequence at 6, the command
// at 7–10, the length at 11 and the data from 12. ps.sequence is updated even for a rejected
// frame.
void Library::dispatch_frame(int32_t port, PortState& ps) {
  const uint8_t sequence = ps.assembly[6];
  ps.sequence = sequence;
  if (sequence > kMaxSequence) return;

  // Everything the dispatch needs is copied out first: answering pumps
  // window messages, and a nested parse may reuse the assembly area.
  FrameRecord frame{};
  frame.sequence = sequence;
  frame.command = static_cast<int32_t>(get32(ps.assembly + 7));
  frame.length = ps.assembly[11];
  // The length is one byte, so up to 255 data bytes are copied.
  std::memcpy(frame.data, ps.assembly + 12, frame.length);
  std::memcpy(ps.received_data, frame.data, frame.length);
  ps.received_length = frame.length;
  const uint32_t expected = get32(ps.assembly + 2);
  const uint32_t check = frame_check_value(sequence, frame.command, frame.data, frame.length);

  // On a bad check, a data frame is answered with the current write position so the sender resends
  // from there. Any other frame gets a NACK carrying its sequence. Nothing is queued in either
  // case.
  if (check != expected) {
    if (frame.command == kFileData) {
      send_position(port, ps, kFilePosition, ps.regular_receive.write_position);
    } else if (frame.command == kQuickData) {
      send_position(port, ps, kQuickPosition, ps.quick_receive.write_position);
    } else {
      write_answer(port, ps, kNackKind, sequence);
    }
    return;
  }

  // Good data frames are answered inside receive_block. All other frames are acknowledged before
  // their transfer effects run.
  if (frame.command == kFileData || frame.command == kQuickData) {
    receive_block(port, ps, frame.command == kQuickData, frame);
  } else {
    write_answer(port, ps, kAckKind, sequence);
    transfer_effects(port, ps, frame);
  }

  // When the queue is full, the frame is still answered and acted on, but it is not queued.
  if (ps.queue_count < kQueueMax && !kept_from_queue(frame.command)) queue_frame(ps, frame);
}

// The record is stored in the next free slot before the repeat check. On a repeat the count does
// not grow, so that slot is reused next time. Only the last queued frame is compared, so a resend
// after a lost ACK is kept once.
void Library::queue_frame(PortState& ps, const FrameRecord& record) {
  ps.queue[ps.queue_count] = record;
  if (same_frame(record, ps.last_queued)) return;  // a repeat of the last one
  ps.last_queued = record;
  ++ps.queue_count;
}

// Takes the oldest match and shifts the rest down one. For example, with count 3 and the match at
// 1, queue[1] takes queue[2] and the count becomes 2. When nothing matches, out is left untouched.
bool Library::take_frame(PortState& ps, FrameRecord* out, bool select, int32_t command) {
  int found = -1;
  for (int i = 0; i < ps.queue_count; ++i) {
    if (!select || ps.queue[i].command == command) {
      found = i;
      break;
    }
  }
  if (found < 0) return false;
  if (out) *out = ps.queue[found];
  for (int i = found; i + 1 < ps.queue_count; ++i) ps.queue[i] = ps.queue[i + 1];
  --ps.queue_count;
  return true;
}

// Polls the port only when the queue is empty.
bool Library::frame_ready(int32_t port) {
  PortState* ps = check_port(port);
  if (!ps) return false;
  if (ps->queue_count == 0) receive_poll(port, *ps, 1);
  return ps->queue_count > 0;
}

// Unlike frame_ready, this always pumps and polls once before it searches.
bool Library::frame_command_ready(int32_t port, int32_t command) {
  PortState* ps = check_port(port);
  if (!ps) return false;
  pump_delay(1);
  receive_poll(port, *ps, 1);
  for (int i = 0; i < ps->queue_count; ++i)
    if (ps->queue[i].command == command) return true;
  return false;
}

void Library::remove_frame(FrameRecord* destination, int32_t port) {
  PortState* ps = check_port(port);
  if (!ps || !destination) return;
  take_frame(*ps, destination, false, 0);
}

void Library::remove_select_frame(FrameRecord* destination, int32_t command, int32_t port) {
  PortState* ps = check_port(port);
  if (!ps || !destination) return;
  take_frame(*ps, destination, true, command);
}

void Library::receive_data(int32_t port) {
  PortState* ps = check_port(port);
  if (!ps) return;
  receive_poll(port, *ps, 10);
}

int32_t Library::number_char_ready(int32_t port) {
  PortState* ps = check_port(port);
  return ps ? ps->text_count : 0;
}

// An empty or unknown port gives 255.
int32_t Library::retrieve_char(int32_t port) {
  PortState* ps = check_port(port);
  if (!ps || ps->text_count <= 0) return kEmptyStream;
  // Newest first: the stream is a stack.
  return ps->text_stream[--ps->text_count];
}

namespace {

// Each output is optional. The text gets a terminator after length bytes.
void vb_outputs(const FrameRecord& own, int32_t* command, int32_t* length, char* text) {
  if (command) *command = own.command;
  if (length) *length = own.length;
  if (text) {
    std::memcpy(text, own.data, own.length);
    text[own.length] = '\0';
  }
}

}  // namespace

// own starts zeroed, so an empty queue yields command 0 and length 0.
void Library::vb_remove_frame(int32_t* command, int32_t* length, char* text, int32_t port) {
  FrameRecord own{};
  remove_frame(&own, port);
  vb_outputs(own, command, length, text);
}

void Library::vb_select_frame(int32_t* command, int32_t* length, char* text, int32_t select_command,
                              int32_t port) {
  FrameRecord own{};
  remove_select_frame(&own, select_command, port);
  vb_outputs(own, command, length, text);
}

}  // namespace corvane::corvlib
