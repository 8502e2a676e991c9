// The telnet service's per-node state table.
#include "linedrv/telnet/node_service.h"

#include <array>

#include "linedrv/telnet/caller_record.h"
#include "platform/never_destroyed.h"
#include "platform/threads.h"

namespace corvane::linedrv {
namespace {

// Never destroyed: caller threads wait on the nodes' locks and conditions
// until the unload step has ended them, which runs after the C++ exit steps
// when the process ends.
std::array<NodeService, kTelnetNodes>& nodes() {
  static platform::NeverDestroyed<std::array<NodeService, kTelnetNodes>> table;
  return *table;
}

}  // namespace

NodeService& node_service(int node) { return nodes()[static_cast<unsigned>(node) % kTelnetNodes]; }

}  // namespace corvane::linedrv
