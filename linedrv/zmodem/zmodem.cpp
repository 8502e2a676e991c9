// Zmodem's place in the engine: the runners of the two entry points.
#include "linedrv/zmodem/zmodem.h"

#include <memory>
#include <new>

#include "linedrv/engine/entries.h"
#include "linedrv/zmodem/zmodem_job.h"

namespace corvane::linedrv::zmodem {
namespace {

std::unique_ptr<TransferJob> make_job() { return std::unique_ptr<TransferJob>(new (std::nothrow) ZmodemJob); }

const ProtocolRunner kSendRunner{make_job, run_send};
const ProtocolRunner kReceiveRunner{make_job, run_receive};

}  // namespace

void register_zmodem() {
  register_protocol_runner(EngineEntry::ZmodemSend, &kSendRunner);
  register_protocol_runner(EngineEntry::ZmodemReceive, &kReceiveRunner);
}

}  // namespace corvane::linedrv::zmodem
