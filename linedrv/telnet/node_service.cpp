// The telnet service's per-node state table.
#include "linedrv/telnet/node_service.h"

#include "linedrv/telnet/caller_record.h"
#include "platform/threads.h"

namespace corvane::linedrv {
namespace {

NodeService g_nodes[kTelnetNodes];

}  // namespace

NodeService& node_service(int node) { return g_nodes[static_cast<unsigned>(node) % kTelnetNodes]; }

}  // namespace corvane::linedrv
