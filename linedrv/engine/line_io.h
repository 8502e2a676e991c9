// Timed line I/O of the transfer engine: the character and buffer writes
// that retry while the output is full, the timed character read, the timed
// wait, and the two ways of discarding input.
//
// While they wait, these loops call the idle hook and check progress as the
// system always has, but they do not spin: between two looks at the line
// they sleep through the replaceable clock (platform/clock.h) on what the
// port object offers to wait on (its waitables: a device descriptor, or
// counters its ring writers signal), at most kIdleTickMs at a time, so the
// idle hook still runs regularly and a silent line costs no CPU.
#pragma once
#include <cstdint>

#include "linedrv/line/port_object.h"
#include "linedrv/engine/transfer_job.h"

namespace corvane::linedrv {

// Longest sleep between two looks at the line (and two idle hook calls).
constexpr int kIdleTickMs = 10;

// WriteChar gives up after this long without room, with reminders every 5 s
// in the last 25 s; WriteBuffer after 60 s, reminders in the last 55 s.
constexpr int32_t kWriteCharLimitMs = 30000;
constexpr int32_t kWriteCharFirstReminder = 25;
constexpr int32_t kWriteBufferLimitMs = 60000;
constexpr int32_t kWriteBufferFirstReminder = 55;
constexpr int32_t kReminderStep = 5;

// DrainInput reads in pieces of this size.
constexpr int32_t kDrainPiece = 64;
// PurgeUntilQuiet: the silence that ends it.
constexpr int32_t kQuietMs = 1000;

// Texts of the line primitives.
constexpr char kTraceSendTimeout[] = "Timeout error sending buffer";
constexpr char kTraceSendError[] = "Error %d sending buffer";
constexpr char kTraceWriteCharLeft[] = "%d sec left to WriteChar";
constexpr char kTraceWriteBufferLeft[] = "%d sec to complete WriteBuffer";

// The next byte (0 to 255), waiting up to `ms` milliseconds (-1: no limit);
// -8 when the time is up, or the idle hook's negative answer (also left as
// the port's status). `looked`: the caller has just found nothing waiting
// (RxUsed answered 0), so the wait begins with a sleep on the line rather
// than another look, which would only cost a system call more; the sleep
// ends at once when a byte has come meanwhile.
int32_t read_char_timed(PortObject* port, int32_t ms, bool looked = false);

// One byte out, retried while the output is full for up to 30 s. 0, or a
// negative code with the job's status set (-615; or the status a progress
// check stopped with).
int32_t write_char(TransferJob& job, int32_t byte);

// `count` bytes out with WriteChar's rules for each of them (a byte waits up
// to 30 s for room, with the same reminders, its wait starting when the byte
// before it went), handed to the port as one block: a kind that gathers
// output takes them in one call, and bytes go to the line in large pieces.
// 0, or WriteChar's negative answers; *sent (when given) tells how many
// bytes went before a failure.
int32_t write_chars(TransferJob& job, const void* bytes, int32_t count, int32_t* sent = nullptr);

// `count` bytes out, retried while the output is full for up to 60 s. 0, or a
// negative code with the job's status set (-612; -615 when the idle hook
// stops it; or the status a progress check stopped with).
int32_t write_buffer(TransferJob& job, const void* bytes, int32_t count);

// Hands what the port has gathered for the line (the serial kind's ring, the
// telnet adaptor's buffer) on to it now; the port's status and count stay as
// found. Every wait does this before it sleeps, so a question never waits in
// a buffer while its answer is awaited, and output otherwise goes in large
// pieces; a protocol whose every packet is a question hands it on at once.
void hand_on_output(PortObject* port);

// Lets `ms` milliseconds pass, calling the idle hook. 0, or the hook's
// negative answer.
int32_t wait_line(PortObject* port, int32_t ms);

// Hands on what the port gathered and sleeps until its output may have
// room, at most `ms` (never longer than a tick), calling the idle hook
// first. 0, or the hook's negative answer.
int32_t wait_output_room(PortObject* port, int32_t ms);

// Reads and discards what has arrived, 64 bytes at a time, until a read
// moves nothing: 0, or a negative port code other than -8.
int32_t drain_input(PortObject* port);

// Discards input until `quiet_ms` (one second unless asked otherwise) pass
// without a byte: 1; 0 when a progress check says the run must stop. A NUL
// byte is a byte like any other: garbage of binary data does not end it.
int32_t purge_until_quiet(TransferJob& job, int32_t quiet_ms = kQuietMs);

}  // namespace corvane::linedrv
