/* The telnet buffer exports of LINEDRV: a telnet node's rings as the host
 * and other libraries reach them directly, and the socket library's start
 * and release for telnet use. Nodes are the low 8 bits of the argument. */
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

/* Telnet start-up, then the socket library (version 1.1): 0, or its error number. */
LINEDRV_TELNET_EXPORT int32_t INITINSTANCETEL(void);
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

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_LINEDRV_TELNET_H */
