// Zmodem's place in the engine: the runners of the two entry points and the
// process-wide receive buffer setting.
#include "linedrv/zmodem/zmodem.h"

#include <atomic>
#include <memory>
#include <new>

#include "linedrv/engine/entries.h"
#include "linedrv/zmodem/zmodem_job.h"

namespace corvane::linedrv::zmodem {
namespace {

std::unique_ptr<TransferJob> make_job() { return std::unique_ptr<TransferJob>(new (std::nothrow) ZmodemJob); }

const ProtocolRunner kSendRunner{make_job, run_send};
const ProtocolRunner kReceiveRunner{make_job, run_receive};

// The setting is one word: bit 31 on, the length below. Written by a
// receive batch before its run starts, read by every receive run.
constexpr uint32_t kOnBit = 0x80000000u;
std::atomic<uint32_t> g_receive_buffer{2048};

}  // namespace

void register_zmodem() {
  register_protocol_runner(EngineEntry::ZmodemSend, &kSendRunner);
  register_protocol_runner(EngineEntry::ZmodemReceive, &kReceiveRunner);
}

ReceiveBufferSetting receive_buffer_setting() {
  const uint32_t word = g_receive_buffer.load();
  return ReceiveBufferSetting{(word & kOnBit) != 0, static_cast<int32_t>(word & ~kOnBit)};
}

void set_receive_buffer_setting(const ReceiveBufferSetting& setting) {
  const uint32_t length = static_cast<uint32_t>(setting.length) & 0xFFFFu;
  g_receive_buffer = (setting.on ? kOnBit : 0u) | length;
}

}  // namespace corvane::linedrv::zmodem
