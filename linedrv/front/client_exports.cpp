// The telnet client's exports: each maps the caller's texts and buffers for
// their stated sizes, calls the client and answers; nothing is thrown across.
#include <cstring>
#include <string>

#include "corvane/linedrv_telnet.h"
#include "linedrv/front/guarded.h"
#include "linedrv/line/bridge.h"
#include "linedrv/telnet/name_lookup.h"
#include "linedrv/telnet/telnet_client.h"
#include "linedrv/telnet/telnet_startup.h"

namespace {

using namespace corvane::linedrv;

// What the connect maps of the address text.
constexpr uint32_t kAddressMapSize = 30;

}  // namespace

extern "C" {

int32_t DRVCOM_TELNET_CONNECT(const char* address, void* window, int32_t port) {
  return guarded(kClientConnectFailed, [&] {
    (void)translate_window(window);
    // The caller's address is mapped for a fixed 30 bytes, whatever the text's real length.
    MappedBuffer mapped(address, kAddressMapSize);
    // The text within its 30 bytes; one without its end there is no address.
    char text[kAddressMapSize + 1] = {};
    const char* usable = nullptr;
    if (mapped) {
      const auto* caller_text = static_cast<const char*>(mapped.get());
      const size_t length = strnlen(caller_text, kAddressMapSize);
      if (length < kAddressMapSize) {
        std::memcpy(text, caller_text, length);
        usable = text;
      }
    }
    return client_connect(usable, port);
  });
}

int32_t DRVCOM_TELNET_IS_CONNECTED(int32_t connection) {
  return guarded(0, [&] { return client_is_connected(connection); });
}

int32_t DRVCOM_TELNET_GET_OPTION(int32_t connection) {
  return guarded(0, [&] { return client_option(connection); });
}

int32_t DRVCOM_TELNET_SEND(int32_t connection, const void* buffer, int32_t count) {
  return guarded(-1, [&] {
    // A count of zero or below maps zero bytes. When the map fails, the client is still called
    // with no buffer and a count of 0, so its own answer for an empty send comes back rather than
    // the guard's -1.
    MappedBuffer mapped(buffer, count > 0 ? uint32_t(count) : 0);
    if (!mapped) return client_send(connection, nullptr, 0);
    return client_send(connection, static_cast<const uint8_t*>(mapped.get()), count);
  });
}

int32_t DRVCOM_TELNET_RECEIVE(int32_t connection, void* buffer, int32_t count) {
  return guarded(-1, [&] {
    // Mirrors the send: a failed map reaches client_receive as a null buffer and a count of 0.
    MappedBuffer mapped(buffer, count > 0 ? uint32_t(count) : 0);
    if (!mapped) return client_receive(connection, nullptr, 0);
    return client_receive(connection, static_cast<uint8_t*>(mapped.get()), count);
  });
}

int32_t DRVCOM_TELNET_DISCONNECT(int32_t connection) {
  return guarded(0, [&] { return client_disconnect(connection); });
}

int32_t RESOLVENAMETOIP(const char* name, char* result, int32_t) {
  return guarded(0, [&] {
    // Both texts are mapped for kNameTextSize bytes, and the third argument is ignored; without a
    // mapped result there is nowhere to write, so the answer is 0.
    MappedBuffer mapped_name(name, kNameTextSize);
    MappedBuffer mapped_result(result, kNameTextSize);
    if (!mapped_result) return 0;
    return resolve_name_to_ip(static_cast<const char*>(mapped_name.get()), static_cast<char*>(mapped_result.get()));
  });
}

int32_t DRVCOM_GET_DRVTCPIP_PATH(char* buffer, int32_t size) {
  return guarded(1, [&] {
    const std::string path = telnet_config_path();
    // The size is checked before anything is mapped. A 20-character path needs 21: a size of 16
    // answers 21 and leaves the buffer untouched, while a size of 21 or more copies the path with
    // its end and answers 0. A refused load answers 1.
    const int32_t needed = int32_t(path.size()) + 1;
    if (size < needed) return needed;
    MappedBuffer mapped(buffer, uint32_t(size));
    if (!mapped) return needed;
    std::memcpy(mapped.get(), path.c_str(), path.size() + 1);
    return 0;
  });
}

}  // extern "C"
