// The connection handshake (always NETDRV) and the multi-file wrappers
// (always LINEDRV's transfer engine), passed straight through.
#include <cstring>
#include <string>

#include "corvlib/library.h"
#include "platform/paths.h"

namespace corvane::corvlib {
namespace {

constexpr int32_t kNoConnection = -1;

// A C text of a length-prefixed string, for the drivers.
struct CText {
  explicit CText(const ShortString& s) {
    std::memcpy(text, s.text, s.length);
    text[s.length] = '\0';
  }
  char text[ShortString::kCapacity + 1];
};

}  // namespace

int32_t Library::request_server_connect(int32_t port) {
  auto request = drivers_.net_entry<PortIntFn>(kNetRequestLocalConnect);
  const int32_t client = request ? request(port) : kNoConnection;
  // The connection's port starts afresh: the server's first frame on it is
  // no repeat of what an earlier connection sent last.
  if (client >= 0) begin_connection(client);
  return client;
}

int32_t Library::has_server_accepted(int32_t port) {
  auto accepted = drivers_.net_entry<PortIntFn>(kNetHasAccepted);
  return accepted ? accepted(port) & 127 : 0;
}

int32_t Library::client_request(int32_t port) {
  auto request = drivers_.net_entry<PortIntFn>(kNetLocalRequest);
  const int32_t taken = request ? request(port) & 127 : 0;
  // A caller has been taken (the answer is 1 once per caller): a new
  // caller's first frame may well equal the last caller's last one.
  if (taken) begin_connection(port);
  return taken;
}

int32_t Library::send_files(int32_t port, int32_t protocol, const ShortString& files, void* window) {
  // The engine's start entry answers nothing; neither does this.
  if (drivers_.active.send_files) drivers_.active.send_files(port, protocol, CText(files).text, window);
  return 0;
}

void Library::receive_files(int32_t port, int32_t protocol, const ShortString& files, void* window) {
  // The engine stores received files relative to the current directory.
  platform::set_current_directory(receive_directory_.str());
  if (drivers_.active.receive_files)
    drivers_.active.receive_files(port, protocol, CText(files).text, window);
}

int32_t Library::num_files(int32_t port) {
  return drivers_.active.num_files_sent ? drivers_.active.num_files_sent(port) : 0;
}

int32_t Library::num_bytes(int32_t port) {
  return drivers_.active.num_bytes_sent ? drivers_.active.num_bytes_sent(port) : 0;
}

int32_t Library::file_transfer_cps(int32_t port) {
  return drivers_.active.cps ? drivers_.active.cps(port) : 0;
}

int32_t Library::file_abort_transfer(int32_t port) {
  return drivers_.active.abort_transfer ? drivers_.active.abort_transfer(port) : 0;
}

int32_t Library::file_set_hwnd(int32_t port, void* window) {
  if (drivers_.active.set_hwnd) drivers_.active.set_hwnd(port, window);
  return 0;
}

}  // namespace corvane::corvlib
