// RESOLVENAMETOIP's work: a host name made a dotted IPv4 address for the
// telnet client, whose connect takes dotted addresses only.
#pragma once
#include <cstddef>
#include <cstdint>

namespace corvane::linedrv {

// The size of the name text and of the result buffer.
constexpr size_t kNameTextSize = 64;
constexpr char kNameNotResolved[] = "The hostname could not be resolved.";

// Runs the telnet start-up. A name of blanks, digits and full stops after
// its leading blanks is copied as it is, blanks included, and not looked
// up; any other is looked up without its leading blanks and its first
// address written "%d.%d.%d.%d". Both texts are kNameTextSize bytes: a name
// without its terminating zero within them fails. Result 1 with the address
// in `result`, or 0 with kNameNotResolved there.
int32_t resolve_name_to_ip(const char* name, char* result);

}  // namespace corvane::linedrv
