// Sockets: the system's socket library over BSD sockets. (Filled in with the
// network driver's work.)
#pragma once
