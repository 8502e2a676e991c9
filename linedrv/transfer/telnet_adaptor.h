// The telnet adaptor kind of port object: what a transfer batch on a telnet
// node runs its protocol over, forwarding to the batch's telnet operations.
#pragma once
#include <cstdint>

#include "linedrv/line/port_object.h"

namespace corvane::linedrv {

struct TransferBatch;

constexpr int32_t kAdaptorModemStatus = 255;  // every modem line on
constexpr int32_t kAdaptorLineStatus = 96;    // none of the error bits

// A new adaptor for telnet node `node`, linked into the live list, its batch
// reference set to `batch` (whose record holds the telnet operations).
// nullptr when memory runs out. Destroy unlinks and frees it.
PortObject* make_telnet_adaptor(int32_t node, TransferBatch* batch);

}  // namespace corvane::linedrv
