// Socket error names and the errno mapping, generated from the one table.
#include "platform/socket_errors.h"

#include <cerrno>
#include <cstdio>

namespace corvane::platform {
namespace {

constexpr const char kUnknownError[] = "UNKNOWN ERROR (%d)";

struct ErrnoPair {
  int err;
  int number;
};

// errno values that fall outside the name table but have a socket number.
constexpr ErrnoPair kExtraErrnos[] = {
    {EINTR, kWSAEINTR},   {EBADF, kWSAEBADF},   {EACCES, kWSAEACCES}, {EFAULT, kWSAEFAULT},
    {EINVAL, kWSAEINVAL}, {EMFILE, kWSAEMFILE}, {EPIPE, kWSAECONNRESET},
};

constexpr ErrnoPair kTableErrnos[] = {
#define CORVANE_SOCKET_ERROR_ERRNO(num, name, err) {err, num},
    CORVANE_SOCKET_ERRORS(CORVANE_SOCKET_ERROR_ERRNO)
#undef CORVANE_SOCKET_ERROR_ERRNO
};

}  // namespace

std::string socket_error_name(int number) {
  switch (number) {
    case 0:
      return std::string();
#define CORVANE_SOCKET_ERROR_NAME(num, name, err) \
  case num:                                       \
    return #name;
      CORVANE_SOCKET_ERRORS(CORVANE_SOCKET_ERROR_NAME)
#undef CORVANE_SOCKET_ERROR_NAME
    default: {
      char text[40];
      std::snprintf(text, sizeof text, kUnknownError, number);
      return text;
    }
  }
}

int socket_error_from_errno(int err) {
  if (err == 0) return 0;
  for (const ErrnoPair& p : kTableErrnos)
    if (p.err != 0 && p.err == err) return p.number;
  for (const ErrnoPair& p : kExtraErrnos)
    if (p.err == err) return p.number;
  return 10000 + err;
}

}  // namespace corvane::platform
