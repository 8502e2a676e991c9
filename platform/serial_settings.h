// Device settings <-> termios flags and rates: the pure half of the serial
// device, so that every mapping can be checked without a device.
#pragma once
#include <termios.h>

#include "platform/serial_device.h"

namespace corvane::platform::serial_detail {

// Device rate codes stand for rates of their own (130816 is 128000, ...).
uint32_t rate_of_code(uint32_t code);
uint32_t code_of_rate(uint32_t rate);
// The B-constant of a rate the C library sets itself; false for the others,
// which go through termios2.
bool standard_speed(uint32_t rate, speed_t* code);
uint32_t rate_of_speed(speed_t code);
// Whether a device whose line now reads `got` took the rate `wanted`. A
// driver that cannot make a rate sets the nearest it can, or keeps its old
// one, and says nothing; one that makes it within 2% is as near as the
// kernel itself counts a standard rate as met.
bool rate_taken(uint32_t wanted, uint32_t got);

// Raw mode with the settings' size, parity, stop bits and flow control; the
// rate is left alone. Returns None, or the class of an unusable record.
SerialError settings_to_termios(const SerialSettings& s, termios* t);
// Size, parity, stop bits, parity checking, flow control and the XON/XOFF
// characters of t, written over s.
void termios_to_settings(const termios& t, SerialSettings* s);

}  // namespace corvane::platform::serial_detail
