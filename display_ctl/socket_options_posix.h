// The listening socket's options, the one socket call of display_ctl's own
// (the HTTP library makes and runs the socket).
#pragma once

namespace display_ctl::console {

// SO_REUSEADDR only: a restarted console takes its port at once, and no other
// server may share it (SO_REUSEPORT would let one take part of the requests).
void allowAddressReuse(int socket);

}  // namespace display_ctl::console
