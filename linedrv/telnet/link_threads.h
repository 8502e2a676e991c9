// A telnet connection's two threads: the sender empties the link's transmit
// ring onto the socket, the receiver fills the receive ring from it. The
// same for callers on the server's nodes and for the client's connections;
// the link's side decides what differs.
#pragma once
#include <memory>

namespace corvane::linedrv {

struct CallerRecord;
class TelnetLink;

// Thread bodies; each holds the record until it ends.
int run_sender(std::shared_ptr<CallerRecord> record);
int run_receiver(std::shared_ptr<CallerRecord> record);
// What a fault inside a body leaves to do (run on the faulting thread).
void sender_fault(const std::shared_ptr<CallerRecord>& record);
void receiver_fault(const std::shared_ptr<CallerRecord>& record);

// Starts the record's two threads (49152-byte stacks) on its link, which
// holds the record already, made with both threads marked running. The link's last threads, which have let it go
// but may still be on their way out, are waited for first, so that every
// thread stays known to the unload step. A thread that cannot be started is
// shown in the side's box and the call dropped. False when either failed.
bool start_link_threads(const std::shared_ptr<CallerRecord>& record);
// Where an ending thread lets its record go; a test may hold it there
// (tests/support/linedrv_seams.h).
void pass_exit_gate();

// Waits up to timeout_ms for each of the link's threads to end and forgets
// those that did. True when none is left.
bool join_link_threads(TelnetLink& link, int timeout_ms);

}  // namespace corvane::linedrv
