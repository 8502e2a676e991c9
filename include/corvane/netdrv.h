/* NETDRV: the TCP/IP link driver. A client program's one outgoing connection
 * (port 99) and a server program's network ports (512 to 611), over TCP or,
 * when no server address is given, joined back to back inside one process.
 *
 * The driver starts no thread: socket events arrive as window messages at its
 * hidden control window, so the thread that runs the first
 * REQUEST_LOCAL_CONNECT or MARLOW_LOCAL_REQUEST must keep dispatching its
 * messages (corvane::platform::peek_message / dispatch_message). No call
 * waits for data or room: callers poll.
 *
 * Configuration: LOCALTCP.INI beside the library (or in CORVANE_CONFIG_DIR),
 * section [Common]: Port (TCP port, default 4895), LogFile (no log when empty),
 * Chameleon (YES: one listening socket per caller), IdleLimit (seconds a
 * caller may send nothing before it is closed, default 240).
 *
 * liblinedrv.so exports the same driver interface under the same names: link
 * at most one of the two, or reach NETDRV through libcorvlib.so, as C programs
 * do (docs/quickstart.md). docs/reference.md describes every export. */
#ifndef CORVANE_NETDRV_H
#define CORVANE_NETDRV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define NETDRV_API __attribute__((visibility("default")))
#else
#define NETDRV_API
#endif

/* The client's port once REQUEST_LOCAL_CONNECT has answered. */
#define NETDRV_CLIENT_PORT 99
/* Window messages of the control window. */
#define NETDRV_SERVER_MESSAGE 1524
#define NETDRV_CLIENT_MESSAGE 1525

/* Data operations of the driver interface. An invalid port number gives 0
 * and changes nothing. */
NETDRV_API int32_t DRVCOM_OPENPORT(int32_t port, int32_t ignored);
NETDRV_API int32_t DRVCOM_ASSIGN(int32_t ignored1, int32_t ignored2, int32_t port, int32_t ignored3);
NETDRV_API void DRVCOM_CLOSEPORT(int32_t port);
NETDRV_API void DRVCOM_NEW_CLOSEPORT(int32_t port);
NETDRV_API int32_t DRVCOM_CARRIER(int32_t port);
NETDRV_API int32_t DRVCOM_RING(int32_t port);
NETDRV_API int32_t DRVCOM_RECEIVE_READY(int32_t port);
NETDRV_API int32_t DRVCOM_READCHAR(int32_t port);
NETDRV_API int32_t DRVCOM_READBLOCK(int32_t port, int32_t count, void* buffer);
NETDRV_API int32_t DRVCOM_WRITEBLOCK(int32_t port, int32_t count, const void* buffer);
NETDRV_API int32_t TRANSMIT_BYTES_AVAILABLE(int32_t port);
NETDRV_API int32_t GETDLLVERSION(void);

/* The connection handshake. */
NETDRV_API void DRVCOM_SETIPADDRESS(const char* address);
NETDRV_API int32_t REQUEST_LOCAL_CONNECT(int32_t port);     /* 99 or -1 */
NETDRV_API int32_t HAS_MARLOW_ACCEPTED(int32_t port);
NETDRV_API int32_t DRVCOM_NETWORK_ON(int32_t port);
NETDRV_API int32_t DRVCOM_NETWORK_OFF(int32_t port);
NETDRV_API void MARLOW_READY(int32_t port);
NETDRV_API void MARLOW_BUSY(int32_t port);
NETDRV_API int32_t MARLOW_LOCAL_REQUEST(int32_t port);
NETDRV_API void CLEAR_VALUES(int32_t port);
NETDRV_API void DRVCOM_SHUTDOWNNODE(int32_t port_minus_one);

/* What the server's listener is doing, for a server run as a service that
 * must tell whether callers can reach it. The listener is made by the first
 * MARLOW_LOCAL_REQUEST of a ready port (every arming in Chameleon mode).
 * Answers:
 *   1 to 65535  listening on that TCP port;
 *   NETWORK_LISTENER_NOT_LISTENING  none and nothing failed: no port armed
 *                                   yet, the last network port shut down,
 *                                   or (Chameleon mode) between callers;
 *   NETWORK_LISTENER_BAD_SETTING    LOCALTCP.INI [Common] Port is not a TCP
 *                                   port 1 to 65535 (logged with its value);
 *   NETWORK_LISTENER_CANNOT_START   the socket library is missing or would
 *                                   not start;
 *   -10000 and below                the listening socket failed with that
 *                                   socket error, negated: -10048 the port is
 *                                   in use (WSAEADDRINUSE), -10013 not allowed
 *                                   (WSAEACCES).
 * A failure is logged once; the next arming request tries again. */
#define NETWORK_LISTENER_NOT_LISTENING (-1)
#define NETWORK_LISTENER_BAD_SETTING (-3)
#define NETWORK_LISTENER_CANNOT_START (-4)
NETDRV_API int32_t NETWORK_LISTENER_STATUS(void);

/* The control window's procedure; never called by applications. */
NETDRV_API intptr_t TCP_IP_PROC(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_NETDRV_H */
