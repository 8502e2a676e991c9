// Library: the port table, the port check, driver selection and the plain
// pass-through operations.
#include "corvlib/library.h"

#include <unistd.h>

#include <cstring>

#include "platform/message_box.h"
#include "platform/never_destroyed.h"

namespace corvane::corvlib {
namespace {

constexpr const char* kInvalidPortText = "Invalid port number passed over..  Aborting!";
constexpr const char* kInvalidPortCaption = "Abort!";
constexpr const char* kDefaultReceiveDirectory = "C:\\DownLoad\\";

// A yes/no answer as callers see it: the low 7 bits of the driver's byte.
int32_t boolean(int32_t answer) { return answer & 127; }

}  // namespace

PortState::PortState() {
  std::memset(read_block, 0, sizeof read_block);
  std::memset(assembly, 0, sizeof assembly);
  std::memset(&last_queued, 0, sizeof last_queued);
  std::memset(queue, 0, sizeof queue);
  std::memset(text_stream, 0, sizeof text_stream);
  std::memset(held, 0, sizeof held);
  std::memset(received_data, 0, sizeof received_data);
  std::memset(scratch, 0, sizeof scratch);
  forget_last_queued();
}

void PortState::forget_last_queued() {
  // A sequence number no frame can carry: the next frame is never taken for
  // a repeat.
  last_queued.sequence = 0xFF;
}

void PortState::begin_connection() {
  forget_last_queued();
  carrier_lost = 0;
  // The read block, the header recogniser and the capture start over; a
  // half frame or header of the last connection is dropped with it.
  read_count = 0;
  read_cursor = 0;
  read_pending = 0;
  assembly_count = 0;
  capturing = 0;
  assembly_kind = 0;
  data_length = 0;
  held_count = 0;
  after_soh = 0;
  stx_seen = 0;
  header_kind = 0;
  prefix1 = 0;
  prefix2 = 0;
}

Library::Library() : receive_directory_(kDefaultReceiveDirectory) {}

Library::~Library() { end(); }

void Library::end() {
  for (auto& p : ports_) {
    if (!p) continue;
    close_receive(p->regular_receive);
    close_receive(p->quick_receive);
    p.reset();
  }
  receive_progress_ = nullptr;
  started_ = false;
  drivers_ = DriverTable{};
  release_drivers();
}

void Library::close_receive(ReceiveFile& file) {
  if (file.fd >= 0) ::close(file.fd);
  file.fd = -1;
}

void Library::select_linedrv() { drivers_.select_linedrv(); }
void Library::select_netdrv() { drivers_.select_netdrv(); }

PortState* Library::check_port(int32_t port) {
  if (port < 0 || port > kMaxPort) {
    OutsideBatch outside;
    platform::message_box(nullptr, kInvalidPortText, kInvalidPortCaption);
    return nullptr;
  }
  auto& slot = ports_[static_cast<size_t>(port)];
  if (!slot) slot = std::make_unique<PortState>();
  return slot.get();
}

PortState* Library::existing_port(int32_t port) const {
  if (port < 0 || port > kMaxPort) return nullptr;
  return ports_[static_cast<size_t>(port)].get();
}

int32_t Library::open_port(int32_t port, int32_t baud) {
  if (port <= 0) return 1;          // the local port is never opened through a driver
  if (port > kMaxPort) return 0;    // refused without touching the table
  auto& slot = ports_[static_cast<size_t>(port)];
  if (!slot) slot = std::make_unique<PortState>();
  slot->begin_connection();
  if (!drivers_.active.open_port) return 0;
  return boolean(drivers_.active.open_port(port, baud));
}

void Library::begin_connection(int32_t port) {
  if (port < 0 || port > kMaxPort) return;
  auto& slot = ports_[static_cast<size_t>(port)];
  if (!slot) slot = std::make_unique<PortState>();
  slot->begin_connection();
}

bool Library::carrier_seen(int32_t port, int32_t answer) {
  const bool up = (answer & 0xFF) != 0;
  PortState* ps = existing_port(port);
  if (!ps) return up;
  if (!up) {
    // The connection is over: nobody is left to repeat its last frame. What
    // it left unread may still be parsed until the carrier comes back.
    ps->forget_last_queued();
    ps->carrier_lost = 1;
  } else if (ps->carrier_lost) {
    ps->begin_connection();  // the next caller's line (a modem or telnet node)
  }
  return up;
}

void Library::close_port(int32_t port) {
  flush_batch();
  if (drivers_.active.close_port) drivers_.active.close_port(port);
}

int32_t Library::network(int32_t port, int32_t flag) {
  // Always NETDRV, whichever driver is selected. MARLOW_READY and MARLOW_BUSY
  // answer nothing, so neither does this.
  if (flag) {
    if (auto on = drivers_.net_entry<PortIntFn>(kNetNetworkOn)) on(port);
    if (auto ready = drivers_.net_entry<PortVoidFn>(kNetReady)) ready(port);
  } else {
    if (auto off = drivers_.net_entry<PortIntFn>(kNetNetworkOff)) off(port);
    if (auto busy = drivers_.net_entry<PortVoidFn>(kNetBusy)) busy(port);
  }
  return 0;
}

int32_t Library::set_ip_address(const ShortString& address) {
  char text[ShortString::kCapacity + 1];
  std::memcpy(text, address.text, address.length);
  text[address.length] = '\0';
  if (auto set = drivers_.net_entry<SetAddressFn>(kNetSetIpAddress)) set(text);
  return 0;
}

int32_t Library::ring_detect(int32_t port) {
  return drivers_.active.ring ? boolean(drivers_.active.ring(port)) : 0;
}

int32_t Library::carrier_detect(int32_t port) {
  if (!drivers_.active.carrier) return 0;
  const int32_t answer = drivers_.active.carrier(port);
  carrier_seen(port, answer);
  return boolean(answer);
}

int32_t Library::data_ready(int32_t port) {
  return drivers_.active.receive_ready ? boolean(drivers_.active.receive_ready(port)) : 0;
}

int32_t Library::get_char(int32_t port) {
  return drivers_.active.read_char ? (drivers_.active.read_char(port) & 0xFF) : 0;
}

int32_t Library::transmit_space(int32_t port) {
  auto entry = drivers_.network_selected ? drivers_.net_entry<PortIntFn>(kNetTransmitBytes)
                                         : drivers_.line_entry<PortIntFn>(kLineTransmitBytes);
  // A LINEDRV without the entry has been reported at start-up; writes then go
  // ahead without waiting for room rather than stalling every frame.
  if (!entry) return INT16_MAX;
  const int16_t room = static_cast<int16_t>(entry(port) & 0xFFFF);
  // Bytes gathered in the write batch are as good as written.
  return batch_.count > 0 && batch_.port == port ? room - batch_.count : room;
}

int32_t Library::output_queue_free(int32_t port) {
  if (!check_port(port)) return 0;
  return transmit_space(port);
}

int32_t Library::write_to_port(int32_t port, int32_t count, const void* buffer) {
  flush_batch();
  return drivers_.active.write_block ? drivers_.active.write_block(port, count, buffer) : 0;
}

int32_t Library::read_from_port(int32_t port, int32_t count, void* buffer) {
  return drivers_.active.read_block ? drivers_.active.read_block(port, count, buffer) : 0;
}

void Library::write_all_to_port(int32_t port, int32_t count, const void* buffer) {
  write_all(buffer, count, port);
}

bool Library::has_carrier(int32_t port) {
  return drivers_.active.carrier && carrier_seen(port, drivers_.active.carrier(port));
}

bool Library::receive_ready(int32_t port) {
  return drivers_.active.receive_ready && (drivers_.active.receive_ready(port) & 0xFF) != 0;
}

Library& process_library() {
  static platform::NeverDestroyed<Library> library;
  return *library;
}

}  // namespace corvane::corvlib
