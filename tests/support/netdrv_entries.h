// NETDRV's exports as a program binds them by name ("NETDRV.DLL"), for the
// test peer and the link benchmark, which drive the driver from outside.
#pragma once
#include <cstdint>
#include <type_traits>

#include "platform/library_loader.h"
#include "platform/message_loop.h"

namespace corvane::testing_support {

struct NetdrvEntries {
  int32_t (*openport)(int32_t, int32_t);
  void (*closeport)(int32_t);
  int32_t (*carrier)(int32_t);
  int32_t (*receive_ready)(int32_t);
  int32_t (*readblock)(int32_t, int32_t, void*);
  int32_t (*writeblock)(int32_t, int32_t, const void*);
  int32_t (*transmit_available)(int32_t);
  void (*set_address)(const char*);
  int32_t (*request_connect)(int32_t);
  int32_t (*has_accepted)(int32_t);
  int32_t (*network_on)(int32_t);
  void (*ready)(int32_t);
  int32_t (*local_request)(int32_t);
  void (*shutdown_node)(int32_t);
};

// Looks every entry up; false when any is missing.
inline bool bind_netdrv(platform::LibraryHandle lib, NetdrvEntries* n) {
  bool all = true;
  auto bind = [&](const char* name, auto* out) {
    *out = reinterpret_cast<std::remove_reference_t<decltype(*out)>>(platform::find_symbol(lib, name));
    all = all && *out != nullptr;
  };
  bind("DRVCOM_OPENPORT", &n->openport);
  bind("DRVCOM_CLOSEPORT", &n->closeport);
  bind("DRVCOM_CARRIER", &n->carrier);
  bind("DRVCOM_RECEIVE_READY", &n->receive_ready);
  bind("DRVCOM_READBLOCK", &n->readblock);
  bind("DRVCOM_WRITEBLOCK", &n->writeblock);
  bind("TRANSMIT_BYTES_AVAILABLE", &n->transmit_available);
  bind("DRVCOM_SETIPADDRESS", &n->set_address);
  bind("REQUEST_LOCAL_CONNECT", &n->request_connect);
  bind("HAS_MARLOW_ACCEPTED", &n->has_accepted);
  bind("DRVCOM_NETWORK_ON", &n->network_on);
  bind("MARLOW_READY", &n->ready);
  bind("MARLOW_LOCAL_REQUEST", &n->local_request);
  bind("DRVCOM_SHUTDOWNNODE", &n->shutdown_node);
  return all;
}

// Dispatches every window message waiting on the calling thread (NETDRV's
// socket notifications among them).
inline void pump_messages() {
  platform::Message m;
  while (platform::peek_message(&m, true)) platform::dispatch_message(m);
}

}  // namespace corvane::testing_support
