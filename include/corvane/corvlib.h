/* CORVLIB: the Corvane interface library's exported operations (libcorvlib.so).
 *
 * Ports are numbered 0 to 600 and served by the driver selected last
 * (COM_SETWINDOWSAPI: LINEDRV, serial lines and telnet nodes;
 * COM_SETTCPIP_LOCAL: NETDRV, the TCP/IP client/server link). Texts are
 * null-terminated and cut to 255 characters. Yes/no results are the low 7 bits
 * of the driver's answer: test them for non-zero, not for 1.
 *
 * The library binds NETDRV and then LINEDRV when it is loaded. When that
 * start-up fails (a driver that cannot be found, a NETDRV that lacks an entry
 * point) the failure has been shown as a message box, CORVLIB_STARTUP_OK()
 * answers 0 and every other export does nothing and returns 0.
 *
 * All calls belong on one thread, the one that runs the program's window
 * messages: the library's waits dispatch that thread's messages.
 *
 * The number after each export is its ordinal in the interface's contract.
 * docs/reference.md describes every export (results, limits, side effects);
 * link with `pkg-config --libs corvane-corvlib`.
 */
#ifndef CORVANE_CORVLIB_H
#define CORVANE_CORVLIB_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(__GNUC__)
#define CORVLIB_API __attribute__((visibility("default")))
#else
#define CORVLIB_API
#endif

/* A received frame as the queue hands it out (261 bytes, no padding): the
 * data is a length byte followed by up to 255 bytes, not null-terminated. */
#pragma pack(push, 1)
typedef struct FrameRecord {
  uint8_t sequence;
  int32_t command;
  uint8_t length;
  uint8_t data[255];
} FrameRecord;
#pragma pack(pop)

/* Callbacks of the bi-directional transfer; they run inside COM_SENDFILE.
 * The frame callback must take at least one frame off the queue
 * (COM_REMOVEFRAME); it is called again while frames wait. The progress
 * callback's name points at a length byte followed by the characters and a
 * terminating zero, so name + 1 is a C text; kind 0 is progress. */
typedef void (*CorvFrameCallback)(int32_t port);
typedef void (*CorvIdleCallback)(int32_t port);
typedef void (*CorvProgressCallback)(uint8_t kind, const unsigned char* name, int32_t size,
                                     int32_t position);

/* Start-up and driver selection */
CORVLIB_API int32_t CORVLIB_STARTUP_OK(void);
CORVLIB_API void COM_SETWINDOWSAPI(void);                        /* 24 */
CORVLIB_API void COM_SETTCPIP_LOCAL(void);                       /* 25 */

/* Ports and pass-through */
CORVLIB_API int32_t COM_OPENPORT(int32_t port, int32_t baud);    /* 21 */
CORVLIB_API void COM_CLOSEPORT(int32_t port);                    /* 22 */
CORVLIB_API int32_t COM_NETWORK(int32_t port, int32_t flag);     /* 23 */
CORVLIB_API int32_t SETIPADDRESS(const char* address);           /* 20 */
CORVLIB_API int32_t RINGDETECT(int32_t port);                    /* 40 */
CORVLIB_API int32_t CARRIERDETECT(int32_t port);                 /* 41 */
CORVLIB_API int32_t DATAREADY(int32_t port);                     /* 42 */
CORVLIB_API int32_t GETCHAR(int32_t port);                       /* 43 */
CORVLIB_API int32_t OUTPUTQUEUEFREE(int32_t port);               /* 44 */
CORVLIB_API int32_t WRITETOPORT(int32_t port, int32_t count, const void* buffer);  /* 45 */
CORVLIB_API int32_t READFROMPORT(int32_t port, int32_t count, void* buffer);       /* 46 */
CORVLIB_API void WRITEALLTOPORT(int32_t port, int32_t count, const void* buffer);  /* 47 */
CORVLIB_API void CV_TIME_DELAY(int32_t milliseconds);            /* 110 */

/* Frames */
CORVLIB_API void COM_SENDFRAME(int32_t port, int32_t command, const char* data);   /* 60 */
CORVLIB_API void COM_SENDFRAME_IDCWAIT(int32_t port, int32_t command, const char* data,
                                       void* window);                              /* 61 */
CORVLIB_API void COM_SENDFRAME_FAST(int32_t port, int32_t command, const char* data); /* 62 */
CORVLIB_API int32_t COM_FRAMEREADY(int32_t port);                                  /* 63 */
CORVLIB_API int32_t COM_FRAMECOMMANDREADY(int32_t port, int32_t command);          /* 64 */
CORVLIB_API void COM_REMOVEFRAME(FrameRecord* destination, int32_t port);          /* 65 */
CORVLIB_API void COM_REMOVESELECTFRAME(FrameRecord* destination, int32_t command,
                                       int32_t port);                              /* 66 */
CORVLIB_API void COM_RECEIVEDATA(int32_t port);                                    /* 67 */
CORVLIB_API int32_t COM_NUMBERCHARREADY(int32_t port);                             /* 68 */
CORVLIB_API int32_t COM_RETRIEVECHAR(int32_t port);                                /* 69 */
/* The data comes out null-terminated in text (at least 256 bytes); length
 * gives the full length even when the data holds a zero byte. With no frame
 * to take, command and length are set to 0 and text to "". */
CORVLIB_API void VBREMOVEFRAME(int32_t* command, int32_t* length, char* text,
                               int32_t port);                                      /* 120 */
CORVLIB_API void VBSELECTFRAME(int32_t* command, int32_t* length, char* text,
                               int32_t select_command, int32_t port);              /* 121 */

/* Bi-directional file transfer */
CORVLIB_API void COM_SETRECEIVEDIRECTORY(const char* directory);                   /* 10 */
CORVLIB_API void COM_SENDFILE(int32_t port, const char* file, CorvFrameCallback on_frame,
                              CorvIdleCallback on_idle, CorvProgressCallback on_progress); /* 80 */
CORVLIB_API int32_t COM_TRANSFER_IN_PROGRESS(int32_t port);                        /* 81 */
CORVLIB_API void COM_STOP_TRANSFER(int32_t port);                                  /* 82 */
CORVLIB_API void COM_SENDSMALLFILE(int32_t port, const char* file, CorvFrameCallback on_frame,
                                   CorvIdleCallback on_idle, void* unused);        /* 83 */
CORVLIB_API void COM_STOP_QUICK_TRANSFER(int32_t port);                            /* 84 */

/* Connection handshake (always NETDRV) */
CORVLIB_API int32_t REQUEST_SERVER_CONNECT(int32_t port);        /* 26 */
CORVLIB_API int32_t HAS_SERVER_ACCEPTED(int32_t port);           /* 27 */
CORVLIB_API int32_t CLIENT_REQUEST(int32_t port);                /* 28 */

/* Multi-file batches (always LINEDRV's transfer engine) */
CORVLIB_API int32_t SENDFILES(int32_t port, int32_t protocol, const char* files,
                              void* window);                     /* 90 */
CORVLIB_API void RECEIVEFILES(int32_t port, int32_t protocol, const char* files,
                              void* window);                     /* 91 */
CORVLIB_API int32_t NUMFILES(int32_t port);                      /* 92 */
CORVLIB_API int32_t NUMBYTES(int32_t port);                      /* 93 */
CORVLIB_API int32_t FILETRANSFERCPS(int32_t port);               /* 94 */
CORVLIB_API int32_t FILEABORTTRANSFER(int32_t port);             /* 95 */
CORVLIB_API int32_t FILESETHWND(int32_t port, void* window);     /* 96 */

#ifdef __cplusplus
}
#endif

#endif /* CORVANE_CORVLIB_H */
