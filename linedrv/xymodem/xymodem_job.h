// XymodemJob: the transfer job of an Xmodem or Ymodem run, with the fields
// the block sender and the block receiver keep besides the engine's common
// ones.
#pragma once
#include <cstdint>

#include "linedrv/engine/transfer_job.h"

namespace corvane::linedrv::xymodem {

struct XymodemJob : TransferJob {
  int32_t block_number_byte = 0;   // the number carried by the block in hand (block number modulo 256)
  int32_t check_value = 0;         // received or computed checksum or CRC-16
  int32_t answer_timeout_ms = kDefaultAnswerTimeoutMs;  // option 1016
  int32_t last_char = -1;          // the last start, answer or block start character read
  uint8_t crc = 1;                 // 1 CRC-16, 0 arithmetic checksum (option 1008; fallbacks clear it)
  // Sending: when the receiver's last byte was read (engine clock), and how
  // long the receiver may take to turn around before the reply goes out
  // (0: no reply pending).
  uint32_t heard_at_ms = 0;
  int32_t turnaround_ms = 0;
  // Sending: bytes of the file read into blocks so far, and how many of the
  // block in hand are the file's (the rest is filler). The job's position
  // counts what the receiver has acknowledged.
  int32_t file_offset = 0;
  int32_t block_data = 0;
  // Sending: how long the receiver took to answer the last blocks that went
  // once (milliseconds from the block handed on to its answer; a ring of
  // the last kAnswerSamples), when the block in hand was last handed on,
  // and how many times it has gone.
  static constexpr int kAnswerSamples = 8;
  int32_t answer_times[kAnswerSamples] = {};
  int32_t answers_timed = 0;
  uint32_t block_sent_ms = 0;
  int32_t copies = 0;
  // A copy of the block in hand went after a silence, while an earlier one
  // was unanswered and may still be on its way.
  bool blind_copy = false;
  // Receiving a streaming kind: the sender was seen waiting for answers, so
  // every block is answered (and a bad one asked for again) from then on.
  bool answering = false;
  // Ymodem receiving: block 0 gave a size (file_size), so nothing past it is
  // written.
  bool size_announced = false;
};

}  // namespace corvane::linedrv::xymodem
