// Socket error numbers of the system's socket library (Windows Sockets 1.1
// numbering), defined once: the table yields the constants, the names the logs
// show, and the mapping from errno.
#pragma once
#include <cerrno>
#include <string>

namespace corvane::platform {

// X(number, name, errno)  -- errno 0 where Linux has no counterpart.
#define CORVANE_SOCKET_ERRORS(X)                              \
  X(10035, WSAEWOULDBLOCK, EWOULDBLOCK)                       \
  X(10036, WSAEINPROGRESS, EINPROGRESS)                       \
  X(10037, WSAEALREADY, EALREADY)                             \
  X(10038, WSAENOTSOCK, ENOTSOCK)                             \
  X(10039, WSAEDESTADDRREQ, EDESTADDRREQ)                     \
  X(10040, WSAEMSGSIZE, EMSGSIZE)                             \
  X(10041, WSAEPROTOTYPE, EPROTOTYPE)                         \
  X(10042, WSAENOPROTOOPT, ENOPROTOOPT)                       \
  X(10043, WSAEPROTONOSUPPORT, EPROTONOSUPPORT)               \
  X(10044, WSAESOCKTNOSUPPORT, ESOCKTNOSUPPORT)               \
  X(10045, WSAEOPNOTSUPP, EOPNOTSUPP)                         \
  X(10046, WSAEPFNOSUPPORT, EPFNOSUPPORT)                     \
  X(10047, WSAEAFNOSUPPORT, EAFNOSUPPORT)                     \
  X(10048, WSAEADDRINUSE, EADDRINUSE)                         \
  X(10049, WSAEADDRNOTAVAIL, EADDRNOTAVAIL)                   \
  X(10050, WSAENETDOWN, ENETDOWN)                             \
  X(10051, WSAENETUNREACH, ENETUNREACH)                       \
  X(10052, WSAENETRESET, ENETRESET)                           \
  X(10053, WSAECONNABORTED, ECONNABORTED)                     \
  X(10054, WSAECONNRESET, ECONNRESET)                         \
  X(10055, WSAENOBUFS, ENOBUFS)                               \
  X(10056, WSAEISCONN, EISCONN)                               \
  X(10057, WSAENOTCONN, ENOTCONN)                             \
  X(10058, WSAESHUTDOWN, ESHUTDOWN)                           \
  X(10059, WSAETOOMANYREFS, ETOOMANYREFS)                     \
  X(10060, WSAETIMEDOUT, ETIMEDOUT)                           \
  X(10061, WSAECONNREFUSED, ECONNREFUSED)                     \
  X(10062, WSAELOOP, ELOOP)                                   \
  X(10063, WSAENAMETOOLONG, ENAMETOOLONG)                     \
  X(10064, WSAEHOSTDOWN, EHOSTDOWN)                           \
  X(10065, WSAEHOSTUNREACH, EHOSTUNREACH)                     \
  X(10066, WSAENOTEMPTY, ENOTEMPTY)                           \
  X(10067, WSAEPROCLIM, 0)                                    \
  X(10068, WSAEUSERS, EUSERS)                                 \
  X(10069, WSAEDQUOT, EDQUOT)                                 \
  X(10070, WSAESTALE, ESTALE)                                 \
  X(10071, WSAEREMOTE, EREMOTE)                               \
  X(10101, WSAEDISCON, 0)

enum SocketError : int {
  kSocketOk = 0,
#define CORVANE_SOCKET_ERROR_ENUM(num, name, err) k##name = num,
  CORVANE_SOCKET_ERRORS(CORVANE_SOCKET_ERROR_ENUM)
#undef CORVANE_SOCKET_ERROR_ENUM
  // Numbers the socket library defines outside the name table.
  kWSAEINTR = 10004,
  kWSAEBADF = 10009,
  kWSAEACCES = 10013,
  kWSAEFAULT = 10014,
  kWSAEINVAL = 10022,
  kWSAEMFILE = 10024,
  kWSANOTINITIALISED = 10093,
  kWSAHOST_NOT_FOUND = 11001,
};

// The name the logs show: "" for 0, the table's name, else
// "UNKNOWN ERROR (%d)". Returned by value, so threads never share it.
std::string socket_error_name(int number);

// errno -> socket error number (10004 for EINTR, 10009 for EBADF, ...);
// an errno without counterpart gives 10000 + errno.
int socket_error_from_errno(int err);

}  // namespace corvane::platform
