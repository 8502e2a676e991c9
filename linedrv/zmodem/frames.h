// Zmodem frames on the port: reading headers (GetPad, GetHeaderType,
// ReadFrameHeader and the ZHEX and binary readers), ReadByte, reading and
// writing data subpackets, writing headers, and the error count both sides
// share.
#pragma once
#include <cstdint>

#include "linedrv/zmodem/zmodem_job.h"

namespace corvane::linedrv::zmodem {

// What a header read answers besides a frame type (0 and above) or the
// job's negative status: no header start was found (ten silent seconds or
// too much garbage), or a header began but was bad.
constexpr int32_t kNoHeaderStart = -8;
constexpr int32_t kBadHeader = -1;

// The limits of the header search.
constexpr int32_t kPadTimeoutMs = 1000;
constexpr int32_t kPadTimeouts = 10;
constexpr int32_t kPadCans = 5;
constexpr int32_t kCanFollowMs = 120;
constexpr int32_t kGarbageLimit = 4096;        // GetPad gives up
constexpr int32_t kHeaderGarbageLimit = 2048;  // ReadFrameHeader counts an error
constexpr int32_t kByteTimeoutMs = 2500;
constexpr int32_t kHexTrailerMs = 55;
constexpr int32_t kHexTrailerLooks = 5;
// Ten errors in a row end a run.
constexpr int32_t kErrorsInARow = 10;

// Counts an error; at ten in a row the status becomes -610 and the answer
// is true.
bool count_error(ZmodemJob& job);

// ReadFrameHeader: the frame type of the next good header, its data in
// job.header and its form in job.header_form. A negative job status is
// answered at once. A bad header is traced and counted; with
// return_on_error the read answers kNoHeaderStart or kBadHeader, else it
// searches on (ten errors in a row: -610).
int32_t read_frame_header(ZmodemJob& job, bool return_on_error);

// ReadByte: the next byte after ZDLE decoding (0 to 255), a frame-end marker
// (the end character plus 256), -8 after 2500 ms without a byte, or the
// job's status (-606 after five CAN; a stop from the progress check).
int32_t read_byte(ZmodemJob& job);

// Reads a data subpacket into the block buffer, checked with CRC-32 after a
// ZBIN32 header, else CRC-16. The end character ("h" to "k") with
// job.block_length set, or a negative answer: -31 (longer than 1024 bytes),
// kBadHeader (bad check), -8, or the job's status when it is negative.
int32_t read_subpacket(ZmodemJob& job);

// A header out through WriteBuffer: 0 or a negative code.
int32_t send_header(ZmodemJob& job, HeaderForm form, uint8_t type, const HeaderData& data);
// The sender's binary headers: ZBIN32 when the receiver can use CRC-32.
int32_t send_binary_header(ZmodemJob& job, uint8_t type, const HeaderData& data);
// A data subpacket out with WriteChar's rules for every byte (handed to the
// port in blocks), with CRC-32 when the receiver can use it: 0 or a
// negative code (traced with the part that could not go).
int32_t send_subpacket(ZmodemJob& job, const uint8_t* data, int32_t count, uint8_t end);

}  // namespace corvane::linedrv::zmodem
