// The node rings' operations: telnet write (255 doubled unless raw), telnet
// read (telnet commands consumed and answered), the receive-queue operation,
// their repeating forms, and the node flags that decide when the sender is
// woken (pending-wake flag, transfer mark).
#pragma once
#include <cstdint>

#include "linedrv/line/port_table.h"
#include "linedrv/telnet/link_rings.h"

namespace corvane::linedrv {

// Puts up to length bytes into the node's transmit ring; a 255 goes in twice
// unless raw. Wakes the sender (or, while a transfer runs on the node, only
// sets the pending-wake flag). Result: data bytes taken (a doubled 255 once).
int32_t telnet_write(int node, const uint8_t* data, int32_t length, bool raw);
// The ring part of telnet_write alone: nobody is woken. For callers that
// hold the node's record mutex (waking looks the record up).
int32_t telnet_write_quiet(int node, const uint8_t* data, int32_t length, bool raw);
// Repeats telnet_write with the rest until all is taken or a call takes nothing.
int32_t telnet_write_all(int node, const uint8_t* data, int32_t length, bool raw);

// Takes up to length data bytes from the node's receive ring; 255 255 gives
// one 255, any other 255 starts a three-byte command that is consumed and
// answered (an answer without room for all three bytes in the transmit
// ring is dropped, never cut); an incomplete command stays for a later read.
int32_t telnet_read(int node, uint8_t* destination, int32_t length);
// Repeats telnet_read for the rest until it is met or a call delivers nothing.
int32_t telnet_read_all(int node, uint8_t* destination, int32_t length);

// TELNET_PEEK_CHAR: the raw byte at the receive ring's read position, left
// in place; -1 when the read and write positions are equal (an empty or a
// completely full ring) or the node has no rings.
int32_t peek_receive_ring(int node);

// Puts a text into the node's receive ring as if the caller had sent it.
// Nothing while the node has no caller; nothing of a text that does not fit
// whole (count plus length must stay below the ring size).
void receive_queue(int node, const char* text);
// The same without asking for a caller (the hang-up's answer, queued while
// the hang-up holds the ending call's record).
void receive_queue_unchecked(int node, const char* text);

// Both rings' positions and counts back to 0. Takes both ring locks.
void empty_node_rings(int node);
// TELNET_CLEAR_TX_BUFFER: the transmit ring's positions and count to 0.
void clear_transmit_ring(int node);

// Bytes of the receive ring waiting, from its count (a full ring is 4096).
uint32_t receive_count(int node);
uint32_t transmit_count(int node);

// The transfer mark: set while a transfer batch runs on the node. Clearing
// it does not wake the sender; the batch's poll does (transfer_poll).
void set_transfer_mark(int node, bool on);
bool transfer_mark(int node);
// The batch's poll: a set pending-wake flag is cleared and the sender woken.
void transfer_poll(int node);
// The same from the transfer itself, only when bytes wait in the transmit
// ring: a transfer calls it before it looks for an answer or waits for
// room, and once a good piece has gathered, so that its output does not
// wait for the host's next poll. (An idle sender also leaves the flag set;
// waking it for an empty ring would only make it look and sleep again.)
void push_transfer_output(int node);
bool pending_wake(int node);

}  // namespace corvane::linedrv
