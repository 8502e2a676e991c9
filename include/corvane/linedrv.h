/* LINEDRV, the line driver: serial lines and telnet nodes behind one set of
 * port operations, exported by name from liblinedrv.so.
 *
 * Port numbers: bits 0-7 the line, bit 8 (256) a telnet node, bit 9 (512) no
 * device behind the port. Index 0-255 is serial line n (the device
 * "\\.\COM(n+1)"), 256-511 telnet node index-256. No operation waits: callers
 * poll. Buffers are used during the call only.
 *
 * libnetdrv.so exports the same driver interface under the same names: link
 * at most one of the two (pkg-config corvane-linedrv), or load them with
 * dlopen and bind each by name (docs/quickstart.md). docs/reference.md
 * describes every export. */
#ifndef CORVANE_LINEDRV_H
#define CORVANE_LINEDRV_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define LINEDRV_EXPORT __attribute__((visibility("default")))
#else
#define LINEDRV_EXPORT
#endif

/* Opens a port: 1 open, 0 failed. Serial lines open with the baud rate given,
 * no parity, 8 data bits, 1 stop bit, RTS/CTS flow control, and write ten
 * backspaces. */
LINEDRV_EXPORT int32_t DRVCOM_OPENPORT(int32_t port, int32_t baud);
/* DRVCOM_OPENPORT(port, baud); the first two values are ignored. */
LINEDRV_EXPORT int32_t DRVCOM_ASSIGN(int32_t ignored1, int32_t ignored2, int32_t port, int32_t baud);
/* Takes over a serial line another program handed down already open (see
 * docs/linedrv.md for how it is named); line_value becomes its line number. */
LINEDRV_EXPORT int32_t DRVCOM_OPENPORTHOT(int32_t port, int32_t line_value);
/* Closes a serial line: drops DTR and RTS and closes the device (a line opened
 * hot is left as it is). Telnet nodes: no effect. */
LINEDRV_EXPORT void DRVCOM_CLOSEPORT(int32_t port);
LINEDRV_EXPORT void DRVCOM_NEW_CLOSEPORT(int32_t port);
/* Closes a serial line without touching the device, DTR or RTS. */
LINEDRV_EXPORT void DRVCOM_CLOSEPORTHOT(int32_t port);
/* Shuts a telnet node down. */
LINEDRV_EXPORT void DRVCOM_SHUTDOWNNODE(int32_t port);
LINEDRV_EXPORT int32_t DRVCOM_CARRIER(int32_t port);       /* 1 carrier present */
LINEDRV_EXPORT int32_t DRVCOM_RING(int32_t port);          /* 1 ringing */
LINEDRV_EXPORT int32_t DRVCOM_RECEIVE_READY(int32_t port); /* 1 a byte waits */
/* Serial line: the next byte 0-255, or -8 when none waits. Telnet node: the
 * byte as a signed 8-bit value, 0 when none waits. Port not open: 0. */
LINEDRV_EXPORT int32_t DRVCOM_READCHAR(int32_t port);
/* Bytes placed into buffer (at most count). */
LINEDRV_EXPORT int32_t DRVCOM_READBLOCK(int32_t port, int32_t count, void* buffer);
/* Bytes accepted (the rest is written later by the caller). */
LINEDRV_EXPORT int32_t DRVCOM_WRITEBLOCK(int32_t port, int32_t count, const void* buffer);
/* Free bytes in the line's transmit queue. */
LINEDRV_EXPORT int32_t TRANSMIT_BYTES_AVAILABLE(int32_t port);
LINEDRV_EXPORT void DRVCOM_ISNT(void);
LINEDRV_EXPORT int32_t GETDLLVERSION(void);  /* 5 */
LINEDRV_EXPORT int32_t SIZEOF_PORT(void);    /* 176 */
LINEDRV_EXPORT int32_t SIZEOF_WINDATA(void); /* 20000 */
/* Seconds since local midnight. */
LINEDRV_EXPORT int32_t TIMESECS(void);

/* Transfer batches: multi-file transfers on a line, run by a worker thread.
 * Start with DRVCOM_SEND_FILES or DRVCOM_RECEIVE_FILES (protocol 1 Zmodem,
 * 2 Xmodem checksum, 3 Xmodem-1K, 4 Xmodem-1K-G, 5 Ymodem, 6 Ymodem-G,
 * 7 Kermit; files: names or patterns separated by spaces, commas or
 * semicolons, at most 1023 characters), then poll DRVCOM_ISTRANSFILESDONE
 * until it answers 1 and read the results. See docs/linedrv.md: Zmodem is
 * built; a batch with a protocol whose engine is not yet part of this build
 * ends at once with last-file success 0. Closing the line (or shutting its
 * node down) while a batch runs stops the batch first. */
LINEDRV_EXPORT void DRVCOM_SEND_FILES(int32_t line, int32_t protocol, const char* files, void* window);
LINEDRV_EXPORT void DRVCOM_RECEIVE_FILES(int32_t line, int32_t protocol, const char* files, void* window);
/* 1 when no batch runs (never started, just finished, invalid line), 0 while one runs. */
LINEDRV_EXPORT int32_t DRVCOM_ISTRANSFILESDONE(int32_t line);
/* Results of the last finished batch on the line (0 for an invalid line). */
LINEDRV_EXPORT int32_t DRVCOM_NUM_FILES_SENT(int32_t line);
LINEDRV_EXPORT int32_t DRVCOM_NUM_BYTES_SENT(int32_t line);
LINEDRV_EXPORT int32_t DRVCOM_CPS(int32_t line);
LINEDRV_EXPORT int32_t DRVCOM_LAST_FILE_SUCCESS(int32_t line);
/* Asks the running batch to stop; answers the line index. */
LINEDRV_EXPORT int32_t DRVCOM_ABORT_TRANSFER(int32_t line);
/* The window that shows the batch's progress (0 none). */
LINEDRV_EXPORT void DRVCOM_SET_HWND(int32_t line, void* window);
/* The transfer log of later batches on the line ("" none). The path is taken
 * whole; one with no NUL within 1024 bytes leaves the line without a log. */
LINEDRV_EXPORT void DRVCOM_SETLOGFILE(int32_t line, const char* path);
/* The folder later receives on the line store their files in ("" or NULL:
 * the process's current folder, the default). Names the sender gives never
 * lead out of it; an Xmodem receive's relative name lies in it too. The
 * path is taken whole and made absolute at once. 1 when set; 0 for an
 * invalid line, a path with no NUL within 1024 bytes or one that names no
 * folder (the line keeps its folder). A multi-node host gives each line its
 * own folder this way, as the current folder is one for the whole process. */
LINEDRV_EXPORT int32_t DRVCOM_SET_RECEIVE_DIR(int32_t line, const char* path);

/* The progress gauge control: the window procedure of the window class
 * "XferGauge", which the library registers with the platform's window
 * classes when it loads. Messages 1024-1038 set and get range (default 100),
 * position, orientation (0 left, 1 right, 2 bottom, 3 top), colours and two
 * stored values; 1026 is the position a batch's display sends its percents
 * to (controls 300 and 301). See docs/linedrv.md. */
LINEDRV_EXPORT intptr_t gaugeWndProc(void* window, uint32_t message, uintptr_t wparam, intptr_t lparam);

/* The program launcher. DRVCOM_WINEXEC runs the command (at most 127
 * characters) through /bin/sh -c, or $COMSPEC -c, for the port the calling
 * thread opened, in a session of its own; the environment carries
 * CORVANE_WINDOW_TITLE ("Marlow: " + command) and, for a serial line,
 * CORVANE_HOT_COMn naming the line's descriptor (see docs/linedrv.md).
 * Result: port index + 32 when started; 8 when the calling thread opened no
 * port; else an error number below 32 (7 for a command of 128 characters or
 * more, which is never cut and run). show_window is not used on Linux. */
LINEDRV_EXPORT int32_t DRVCOM_WINEXEC(const char* command, int32_t show_window);
/* With the port number plus 1: 0 while the port's program runs, 1 once it
 * has ended (or none was started). */
LINEDRV_EXPORT int32_t DRVCOM_DONE(int32_t port_plus_one);
LINEDRV_EXPORT int32_t DRVCOM_STARTAPP(int32_t ignored);            /* 1 */
LINEDRV_EXPORT int32_t DRVCOM_SETHANDLE(int32_t ignored, int32_t handle); /* 1 when handle >= 32 (unsigned) */

/* Entry types for callers that bind the exports by name (dlsym). */
typedef int32_t (*DRVCOM_OPENPORT_FN)(int32_t, int32_t);
typedef int32_t (*DRVCOM_ASSIGN_FN)(int32_t, int32_t, int32_t, int32_t);
typedef int32_t (*DRVCOM_OPENPORTHOT_FN)(int32_t, int32_t);
typedef void (*DRVCOM_CLOSEPORT_FN)(int32_t);
typedef int32_t (*DRVCOM_PORT_QUERY_FN)(int32_t); /* CARRIER, RING, RECEIVE_READY, READCHAR, TRANSMIT_BYTES_AVAILABLE */
typedef int32_t (*DRVCOM_READBLOCK_FN)(int32_t, int32_t, void*);
typedef int32_t (*DRVCOM_WRITEBLOCK_FN)(int32_t, int32_t, const void*);
typedef int32_t (*DRVCOM_CONSTANT_FN)(void);      /* GETDLLVERSION, SIZEOF_PORT, SIZEOF_WINDATA, TIMESECS */
typedef void (*DRVCOM_FILES_FN)(int32_t, int32_t, const char*, void*); /* SEND_FILES, RECEIVE_FILES */
typedef void (*DRVCOM_SET_HWND_FN)(int32_t, void*);
typedef void (*DRVCOM_SETLOGFILE_FN)(int32_t, const char*);
typedef int32_t (*DRVCOM_SET_RECEIVE_DIR_FN)(int32_t, const char*);
typedef int32_t (*DRVCOM_WINEXEC_FN)(const char*, int32_t);
typedef int32_t (*DRVCOM_SETHANDLE_FN)(int32_t, int32_t);       /* STARTAPP takes one value: DRVCOM_PORT_QUERY_FN */
typedef intptr_t (*GAUGEWNDPROC_FN)(void*, uint32_t, uintptr_t, intptr_t);

#ifdef __cplusplus
}
#endif

/* The telnet nodes' rings, reached directly. */
#include "corvane/linedrv_telnet.h"

#endif /* CORVANE_LINEDRV_H */
