// PortState: the library's record per port number 0 to 600 (read block,
// recognisers, frame queue, text stream, answers, transfer state).
#pragma once
#include <cstdint>

#include "corvlib/short_string.h"

namespace corvane::corvlib {

constexpr int kFlagSlots = 11;          // sequence numbers 0 to 10
constexpr int kReadBlockSize = 1000;    // at most kReadBlockUse bytes are used
constexpr int kReadBlockUse = 500;
constexpr int kAssemblySize = 5006;
constexpr int kAssemblyMax = 5000;      // the count is not advanced past this
constexpr int kQueueRoom = 21;          // at most kQueueMax are used
constexpr int kQueueMax = 10;
constexpr int kTextStreamSize = 5001;
constexpr int kTextStreamMax = 4500;
constexpr int kHeldSize = 500;
constexpr int kReceivedDataSize = 500;
constexpr int kScratchSize = 500;
constexpr int kReceiveNameMax = 50;

// A received frame as the queue hands it out (261 bytes, no padding): the
// same layout as the C header's FrameRecord; the data is a length-prefixed
// string.
#pragma pack(push, 1)
struct FrameRecord {
  uint8_t sequence;
  int32_t command;
  uint8_t length;
  uint8_t data[255];
};
#pragma pack(pop)
static_assert(sizeof(FrameRecord) == 261, "FrameRecord is 261 bytes");

// One kind of receive (regular or quick) in progress on a port.
struct ReceiveFile {
  int fd = -1;                 // none when negative
  int32_t write_position = 0;
  int32_t last_reported = 0;
  uint8_t repeat_count = 0;
  // The file could not be made or a block could not be written: the sender
  // has been stopped, and every block that still comes is stopped again.
  bool failed = false;
};

struct PortState {
  PortState();

  // A new connection on the port (the port opened, a caller taken, a
  // connection made): nothing the last connection left half-received goes
  // on into it, and its first frame is never taken for a repeat of the last
  // connection's last frame. Queued frames and the text stream stay.
  void begin_connection();
  // No frame counts as a repeat of the one queued last.
  void forget_last_queued();

  // Read block and parse cursor (1-based).
  uint8_t read_block[kReadBlockSize];
  int16_t read_count = 0;
  int16_t read_cursor = 0;

  // Frame assembly (capture).
  uint8_t assembly[kAssemblySize];
  int16_t assembly_count = 0;
  uint8_t capturing = 0;
  uint8_t assembly_kind = 0;
  uint8_t data_length = 0;

  // The regular transfer being received.
  ShortString receive_name;
  int32_t announced_size = 0;

  // Duplicate suppression and the queue.
  FrameRecord last_queued;
  FrameRecord queue[kQueueRoom];
  uint8_t queue_count = 0;

  // Text stream, held bytes, received frame data.
  uint8_t text_stream[kTextStreamSize];
  uint8_t held[kHeldSize];
  uint8_t received_data[kReceivedDataSize];
  int16_t text_count = 0;
  int16_t received_length = 0;
  int16_t held_count = 0;

  // Answers to sent frames.
  uint8_t ack[kFlagSlots] = {};
  uint8_t nack[kFlagSlots] = {};

  // Position reports of the bi-directional transfer.
  uint8_t file_ack_flag[kFlagSlots] = {};
  uint8_t file_position_flag = 0;
  uint8_t file_rewind_flag[kFlagSlots] = {};
  uint8_t quick_rewind_flag[kFlagSlots] = {};  // 2 to 10 used
  uint8_t quick_flag = 0;                      // QUICK_ACK and QUICK_POSITION
  int32_t file_report_position[kFlagSlots] = {};  // FILE_ACK and FILE_REWIND
  int32_t file_position_position = 0;
  int32_t quick_rewind_position[kFlagSlots] = {};
  int32_t quick_position = 0;

  uint8_t scratch[kScratchSize];

  uint8_t stop_regular = 0;
  uint8_t stop_quick = 0;

  ReceiveFile regular_receive;
  ReceiveFile quick_receive;

  // Header recogniser.
  uint8_t after_soh = 0;
  uint8_t stx_seen = 0;
  uint8_t header_kind = 0;
  uint8_t prefix1 = 0;
  uint8_t prefix2 = 0;

  uint8_t sending_file = 0;
  uint8_t sending_quick_file = 0;

  uint8_t sequence = 0;
  uint8_t read_pending = 0;

  // The carrier was found down: the next time it is found up, a new
  // connection begins.
  uint8_t carrier_lost = 0;
};

}  // namespace corvane::corvlib
