// The port exports of the driver interface: each checks, finds, calls and
// maps; nothing is thrown across. A library whose load was refused answers
// every port operation as for a port that is not open.
#include "corvane/linedrv.h"

#include "linedrv/engine/engine_hooks.h"
#include "linedrv/front/guarded.h"
#include "linedrv/line/port_table.h"
#include "linedrv/ports/driver_ports.h"
#include "linedrv/transfer/batch.h"

namespace {

using namespace corvane::linedrv;

constexpr int32_t kDllVersion = 5;
constexpr int32_t kSizeofPort = 176;
constexpr int32_t kSizeofWindata = 20000;

// Once a serial line has opened, transfers open their files with sharing
// allowed. Set here, where the driver's parts meet, so that the port
// operations need not know the transfer engine.
int32_t after_open(int32_t port, int32_t opened) {
  if (opened == 1 && !has_no_device(port) && !is_telnet_port(port)) set_file_open_hook(shared_file_open);
  return opened;
}

}  // namespace

extern "C" {

// A line whose batch outlived its close is still held by that batch's
// worker (its device stays open under it): it opens again once the worker
// has ended.
int32_t DRVCOM_OPENPORT(int32_t port, int32_t baud) {
  return guarded(0, [&] {
    if (line_held_by_batch(port)) return 0;
    return after_open(port, open_port(port, baud));
  });
}

int32_t DRVCOM_ASSIGN(int32_t, int32_t, int32_t port, int32_t baud) { return DRVCOM_OPENPORT(port, baud); }

int32_t DRVCOM_OPENPORTHOT(int32_t port, int32_t line_value) {
  return guarded(0, [&] {
    if (line_held_by_batch(port)) return 0;
    return after_open(port, open_port_hot(port, line_value));
  });
}

}  // extern "C"

namespace {

// A batch running on the line stops first: its worker uses the line's port
// object (and a node's rings) until it has ended. One that has not ended
// within the stop's limit (the system holds it in a file call) keeps the
// object: the line is closed for the host now, and its device once the
// worker lets go of it.
void close_after_batch(int32_t port, void (*close_object)(PortObject*)) {
  if (stop_batch(port)) {
    close_object(take_serial_object(port));
    return;
  }
  if (PortObject* p = take_serial_object(port)) hand_line_to_batch(port, p, close_object);
}

}  // namespace

extern "C" {

void DRVCOM_CLOSEPORT(int32_t port) {
  guarded(0, [&] {
    close_after_batch(port, close_port_object);
    return 0;
  });
}

void DRVCOM_NEW_CLOSEPORT(int32_t port) { DRVCOM_CLOSEPORT(port); }

void DRVCOM_CLOSEPORTHOT(int32_t port) {
  guarded(0, [&] {
    close_after_batch(port, close_port_object_hot);
    return 0;
  });
}

// A node's worker works through the node's rings, which its shutdown empties
// under their locks: one that outlives the stop's limit finds them gone.
void DRVCOM_SHUTDOWNNODE(int32_t port) {
  guarded(0, [&] {
    stop_batch(port);
    shutdown_node(port);
    return 0;
  });
}

int32_t DRVCOM_CARRIER(int32_t port) {
  return guarded(0, [&] { return port_carrier(port); });
}

int32_t DRVCOM_RING(int32_t port) {
  return guarded(0, [&] { return port_ring(port); });
}

int32_t DRVCOM_RECEIVE_READY(int32_t port) {
  return guarded(0, [&] { return port_receive_ready(port); });
}

int32_t DRVCOM_READCHAR(int32_t port) {
  return guarded(0, [&] { return port_read_char(port); });
}

int32_t DRVCOM_READBLOCK(int32_t port, int32_t count, void* buffer) {
  return guarded(0, [&] { return port_read_block(port, count, buffer); });
}

int32_t DRVCOM_WRITEBLOCK(int32_t port, int32_t count, const void* buffer) {
  return guarded(0, [&] { return port_write_block(port, count, buffer); });
}

int32_t TRANSMIT_BYTES_AVAILABLE(int32_t port) {
  return guarded(0, [&] { return port_transmit_bytes_available(port); });
}

void DRVCOM_ISNT(void) {}

int32_t GETDLLVERSION(void) { return kDllVersion; }

int32_t SIZEOF_PORT(void) { return kSizeofPort; }

int32_t SIZEOF_WINDATA(void) { return kSizeofWindata; }

int32_t TIMESECS(void) {
  try {
    return time_secs();
  } catch (...) {
    return 0;
  }
}

}  // extern "C"
