// Callers who found every telnet node busy, held for a second after their
// busy text and then let go, without holding up the listener.
#pragma once

namespace corvane::linedrv {

// How long a busy caller is held after the busy text, by the clock in use.
constexpr int kBusyCloseDelayMs = 1000;

// Takes over the socket of a caller who has been sent the busy text. A
// closer thread of its own (started with the first busy caller) lets the
// caller go kBusyCloseDelayMs later with an orderly close: shutdown for
// writing, what the caller sent meanwhile read and dropped, then close, so
// that the text is delivered before the end and the caller sees no reset.
// The socket must not linger with a zero time-out. Callers are let go in
// the order they came; the listener returns at once.
void let_go_busy_caller(int socket);

// Lets every waiting busy caller go at once (in the same orderly way) and
// ends the closer thread. Part of the telnet service's stop, after the
// listener has ended; a later busy caller starts a new closer.
void stop_busy_callers();

}  // namespace corvane::linedrv
