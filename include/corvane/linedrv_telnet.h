/* The telnet exports of LINEDRV: a telnet node's rings as the host and
 * other libraries reach them directly, the socket library's start and
 * release for telnet use, and the telnet client's outgoing connections.
 * Nodes are the low 8 bits of the argument; client connections are
 * numbered 0 to 255 by their own index, and any other index is refused. */
#ifndef CORVANE_LINEDRV_TELNET_H
#define CORVANE_LINEDRV_TELNET_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LINEDRV_TELNET_EXPORT __attribute__((visibility("default")))
#else
#define LINEDRV_TELNET_EXPORT
#endif

/* Telnet start-up, then the socket library (version 1.1): 0; the socket
 * library's error number; or, when the telnet listener failed, its status
 * (negative, as TELNET_LISTENER_STATUS answers it). */
LINEDRV_TELNET_EXPORT int32_t INITINSTANCETEL(void);

/* What the telnet server's listener is doing. A host run as a service asks
 * it after INITINSTANCETEL (or its first telnet DRVCOM_OPENPORT) to tell
 * whether callers can reach it. Answers:
 *   1 to 65535  listening on that TCP port;
 *   TELNET_LISTENER_NOT_STARTED  no telnet start-up has run yet;
 *   TELNET_LISTENER_STARTING     the start-up is making the listener now;
 *   TELNET_LISTENER_BAD_SETTING  DRVTCPIP.INI [SETUP] Port is not a port
 *                                number 0 to 65535 (logged with its value);
 *   TELNET_LISTENER_CANNOT_START the socket library or the listener thread
 *                                could not be started;
 *   TELNET_LISTENER_ENDED        the listener ended (a fault, or the unload);
 *   -10000 and below             the listening socket failed with that socket
 *                                error, negated: -10048 the port is in use
 *                                (WSAEADDRINUSE), -10013 not allowed (WSAEACCES:
 *                                a port below 1024 without the right to bind it).
 * Every failure is also in the telnet log. After a failure the next telnet
 * open or INITINSTANCETEL tries again. */
#define TELNET_LISTENER_NOT_STARTED (-1)
#define TELNET_LISTENER_STARTING (-2)
#define TELNET_LISTENER_BAD_SETTING (-3)
#define TELNET_LISTENER_CANNOT_START (-4)
#define TELNET_LISTENER_ENDED (-5)
LINEDRV_TELNET_EXPORT int32_t TELNET_LISTENER_STATUS(void);
/* Releases the socket library once, unless DRVTCPIP.INI says Compatibility=YES. */
LINEDRV_TELNET_EXPORT void FREEINSTANCETEL(void);
/* 1 when the node is open and a caller is connected. */
LINEDRV_TELNET_EXPORT int32_t TELNET_ON_LINE(int32_t node);
/* The next data byte 0-255, or -1 (node not open, nothing to deliver). */
LINEDRV_TELNET_EXPORT int32_t TELNET_READ_CHAR(int32_t node);
/* The raw byte at the receive ring's read position, left there; -1 when the
 * positions are equal. */
LINEDRV_TELNET_EXPORT int32_t TELNET_PEEK_CHAR(int32_t node);
/* 1 when the byte was taken (a 255 goes out doubled), 0 when no room. */
LINEDRV_TELNET_EXPORT int32_t TELNET_WRITE_CHAR(int32_t node, int32_t byte);
/* Data bytes taken / delivered. */
LINEDRV_TELNET_EXPORT int32_t TELNET_WRITE_BUFFER(int32_t node, const void* buffer, int32_t count);
LINEDRV_TELNET_EXPORT int32_t TELNET_READ_BUFFER(int32_t node, void* buffer, int32_t count);
/* From the ring positions: used 0-4095 (a full ring reads 0), free 4095 - used. */
LINEDRV_TELNET_EXPORT int32_t TELNET_SPACE_USED_IN_TX_BUFFER(int32_t node);
LINEDRV_TELNET_EXPORT int32_t TELNET_SPACE_FREE_IN_TX_BUFFER(int32_t node);
LINEDRV_TELNET_EXPORT int32_t TELNET_SPACE_USED_IN_RX_BUFFER(int32_t node);
LINEDRV_TELNET_EXPORT int32_t TELNET_SPACE_FREE_IN_RX_BUFFER(int32_t node);
/* Empties the transmit ring; 0. */
LINEDRV_TELNET_EXPORT int32_t TELNET_CLEAR_TX_BUFFER(int32_t node);

/* The telnet client. Connects to a dotted IPv4 address (at most 30 bytes;
 * leading blanks are skipped, no name is looked up) at the TCP port, waiting
 * until the connection is made or refused: the connection index 0-255, or
 * -2 all in use, -3 refused or failed, -4 not a dotted address, -5 no memory,
 * -10 no socket. The window handle is not used. */
LINEDRV_TELNET_EXPORT int32_t DRVCOM_TELNET_CONNECT(const char* address, void* window, int32_t port);
/* 1 while connected, else 0. A connection the far side has ended is
 * disconnected first (which takes 500 ms and frees its index). */
LINEDRV_TELNET_EXPORT int32_t DRVCOM_TELNET_IS_CONNECTED(int32_t connection);
/* The client's own option flags: 1 ECHO, 2 TRANSMIT-BINARY,
 * 4 SUPPRESS-GO-AHEAD, 8 TERMINAL-TYPE; 0 for a bad index. */
LINEDRV_TELNET_EXPORT int32_t DRVCOM_TELNET_GET_OPTION(int32_t connection);
/* Bytes taken (a 255 goes out doubled; fewer when the ring is full), or -1
 * when not connected. */
LINEDRV_TELNET_EXPORT int32_t DRVCOM_TELNET_SEND(int32_t connection, const void* buffer, int32_t count);
/* Data bytes delivered (the far side's telnet commands are answered on the
 * way), or -1 when not connected. */
LINEDRV_TELNET_EXPORT int32_t DRVCOM_TELNET_RECEIVE(int32_t connection, void* buffer, int32_t count);
/* Ends the connection and frees its index, blocking 500 ms so that its
 * threads end: 1, or 0 for a bad index. */
LINEDRV_TELNET_EXPORT int32_t DRVCOM_TELNET_DISCONNECT(int32_t connection);
/* Puts the dotted address of a host name (both texts 64 bytes) into the
 * result: 1, or 0 with "The hostname could not be resolved." there. A name
 * of blanks, digits and full stops is copied as it is. */
LINEDRV_TELNET_EXPORT int32_t RESOLVENAMETOIP(const char* name, char* result, int32_t ignored);
/* Copies the path of DRVTCPIP.INI (empty before the first telnet start-up)
 * with its terminating zero: 0, or, when it does not fit, the size needed
 * (its length plus 1) and nothing copied. */
LINEDRV_TELNET_EXPORT int32_t DRVCOM_GET_DRVTCPIP_PATH(char* buffer, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_LINEDRV_TELNET_H */
