// Kermit's place in the engine: the runners of the two entry points.
#include "linedrv/kermit/kermit.h"

#include <memory>
#include <new>

#include "linedrv/engine/entries.h"
#include "linedrv/kermit/kermit_job.h"

namespace corvane::linedrv::kermit {
namespace {

std::unique_ptr<TransferJob> make_job() { return std::unique_ptr<TransferJob>(new (std::nothrow) KermitJob); }

const ProtocolRunner kSendRunner{make_job, run_send};
const ProtocolRunner kReceiveRunner{make_job, run_receive};

}  // namespace

void register_kermit() {
  register_protocol_runner(EngineEntry::KermitSend, &kSendRunner);
  register_protocol_runner(EngineEntry::KermitReceive, &kReceiveRunner);
}

}  // namespace corvane::linedrv::kermit
