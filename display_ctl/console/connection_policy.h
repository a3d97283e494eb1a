// Which client connections the console takes, keeps and cuts.
//
// How it works: every connection is followed from its start to its close by
// a key (the server's own handle for it) with what the policy needs: its
// peer's address, whether that peer is off this machine, when it came, and
// what it is doing (its request read and being answered, an event stream set
// aside with nothing to send, the right token shown on some request).
// - A peer off this machine may hold at most `perPeer` connections; everyone
//   on loopback is 127.0.0.1, so for them only the cap in all counts.
// - At the cap (`most` live connections), a new one is taken only by cutting
//   the oldest that has shown no token and is not a waiting event stream;
//   with none such, the new one is refused.
// - A request must have come in whole within `requestDeadline` of its start
//   (the connection's start, or the end of its previous request); one that
//   has not is cut, unless it is being answered or is a waiting stream.
// Nothing here touches a socket: the server cuts what the policy names. Pure,
// and used on the server's one thread only.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace display_ctl::console {

class ConnectionPolicy {
public:
    using Clock = std::chrono::steady_clock;
    using Key = void*;  // the server's handle of the connection

    struct Limits {
        int most = 0;
        int perPeer = 0;
        std::chrono::milliseconds requestDeadline{0};
    };
    explicit ConnectionPolicy(Limits limits) : limits_(limits) {}

    struct Admission {
        bool take = false;
        std::vector<int> cut;  // sockets to cut first (marked cut already)
    };
    // Whether a new connection from `address` is taken, and what is cut for it.
    Admission admit(const std::string& address, bool offMachine);

    // A taken connection begins, with its socket (-1 when unknown), or ends.
    void started(Key key, int socket, const std::string& address, bool offMachine, Clock::time_point now);
    void closed(Key key);

    void tokenShown(Key key);
    // Its request is read and being answered.
    void answering(Key key);
    // Its answer is done: the next request's deadline starts `now`.
    void requestEnded(Key key, Clock::time_point now);
    // An event stream with nothing to send is set aside.
    void setAside(Key key);
    // Every connection set aside, no longer so: the server wakes them.
    std::vector<Key> takeSetAside();

    // The sockets of requests past their deadline at `now`, marked cut.
    std::vector<int> overdue(Clock::time_point now);

    // Live connections: taken and not cut.
    [[nodiscard]] int live() const;

private:
    struct Peer {
        int socket = -1;
        std::string address;
        bool offMachine = false;
        std::uint64_t order = 0;  // which came first
        bool tokenShown = false;
        bool answering = false;
        bool setAside = false;
        bool cut = false;
        Clock::time_point requestStarted;
    };
    Peer* find(Key key);

    Limits limits_;
    std::map<Key, Peer> peers_;
    std::map<std::string, int> offMachineCounts_;
    std::uint64_t nextOrder_ = 0;
};

}  // namespace display_ctl::console
