/*
 * Turns an entry's type into a phrase with its article, ready to stand inside a longer message.
 */
#include "platform/entry_facts.h"

namespace platform {

const char* describeEntryType(EntryType type) {
    switch (type) {
        case EntryType::none: return "nothing";
        case EntryType::regular: return "a regular file";
        case EntryType::directory: return "a directory";
        case EntryType::link: return "a symbolic link";
        case EntryType::fifo: return "a FIFO";
        case EntryType::characterDevice: return "a character device";
        case EntryType::blockDevice: return "a block device";
        case EntryType::socket: return "a socket";
        case EntryType::other: break;
    }
    // EntryType::other breaks out to here, as would a value outside the enumeration, so the result
    // is never null.
    return "an unknown kind of file";
}

}  // namespace platform
