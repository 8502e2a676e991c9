// The switches and views LINEDRV's tests use on the driver's insides. Each
// is defined in the driver beside what it switches; only the tests declare
// them, so the driver's own headers carry nothing made for tests.
#pragma once
#include <sys/types.h>

#include <cstdint>
#include <string>

#include "linedrv/launcher/launcher.h"
#include "linedrv/telnet/telnet_link.h"

namespace corvane::linedrv {

// linedrv/line/port_object.cpp: the next `count` allocations of port
// records, device records, ring blocks and the transfer engine's block
// buffers and walkers succeed, the one after fails; -1 (the default) never
// fails.
void fail_allocation_after(int count);

// linedrv/telnet/telnet_startup.cpp: what the telnet start-up runs to start
// the listener (nullptr: start_telnet_listener).
using ListenerStarter = int (*)();
void set_listener_starter(ListenerStarter starter);

// linedrv/telnet/link_threads.cpp: the next start of a telnet connection's
// sender or receiver (a caller's on a node or the client's) fails as if the
// system refused it, or the thread faults as soon as it runs.
void refuse_next_link_thread(CallerThread which);
void fault_next_link_thread(CallerThread which);
// ... and, while held, a connection's threads whose call is over wait
// before letting their record go, until the hold is released.
void hold_link_thread_exits(bool hold);

// linedrv/telnet/telnet_listener.cpp: called (on the listener's thread)
// when the listener waits for the threads of a node whose call is over;
// nullptr: nothing.
void on_wait_for_ending_call(void (*hook)(int node));

// linedrv/telnet/telnet_client.cpp: the ring blocks the client's
// connections hold (two per connection).
int client_ring_blocks_held();

// linedrv/launcher/launcher.cpp: what makes a launched program's process
// (nullptr: start_process).
using ProcessStarter = int (*)(const LaunchRequest& request, pid_t* pid);
void set_process_starter(ProcessStarter starter);

// linedrv/transfer/batch.cpp: the next worker start fails as if the system
// refused it; the log file a line's next batch writes.
void fail_next_worker_start();
std::string batch_log_slot(int32_t line);

}  // namespace corvane::linedrv
