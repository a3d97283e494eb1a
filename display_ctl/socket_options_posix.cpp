/*
 * Turns on SO_REUSEADDR, which bind consults, so call it before the socket is bound.
 */
#include "display_ctl/socket_options_posix.h"

#include <sys/socket.h>

namespace display_ctl::console {

void allowAddressReuse(int socket) {
    const int yes = 1;
    ::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

}  // namespace display_ctl::console
