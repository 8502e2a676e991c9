// Host names made dotted addresses for the telnet client.
#include "linedrv/telnet/name_lookup.h"

#include <cstdio>
#include <cstring>

#include "linedrv/telnet/telnet_startup.h"
#include "platform/sockets.h"

namespace corvane::linedrv {
namespace {

constexpr uint16_t kSocketVersion11 = 0x0101;

// Writes the failure text; 0.
int32_t not_resolved(char* result) {
  std::snprintf(result, kNameTextSize, "%s", kNameNotResolved);
  return 0;
}

// The name and its answer, with the socket library started.
int32_t resolve(const char* name, char* result) {
  // Longer than its 64 bytes: nothing past them is the caller's to read,
  // and no copy of it would fit the result.
  const size_t length = strnlen(name, kNameTextSize);
  if (length == kNameTextSize) return not_resolved(result);
  const char* start = name;
  while (*start == ' ') ++start;
  const char* p = start;
  while (*p == ' ' || *p == '.' || (*p >= '0' && *p <= '9')) ++p;
  if (*p == '\0') {
    std::memcpy(result, name, length + 1);
    return 1;
  }
  const hostent* host = platform::ws_gethostbyname(start);
  if (host == nullptr || host->h_addr_list == nullptr || host->h_addr_list[0] == nullptr) return not_resolved(result);
  const auto* a = reinterpret_cast<const unsigned char*>(host->h_addr_list[0]);
  std::snprintf(result, kNameTextSize, "%d.%d.%d.%d", a[0], a[1], a[2], a[3]);
  return 1;
}

}  // namespace

int32_t resolve_name_to_ip(const char* name, char* result) {
  if (result == nullptr) return 0;
  run_telnet_startup();
  if (name == nullptr) return not_resolved(result);
  platform::SocketLibraryData data;
  platform::ws_startup(kSocketVersion11, &data);
  const int32_t found = resolve(name, result);
  platform::ws_cleanup();
  return found;
}

}  // namespace corvane::linedrv
