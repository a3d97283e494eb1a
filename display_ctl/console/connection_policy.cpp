/*
 * Keeps the books on client connections and decides which to take and which to cut. A connection
 * enters through admit and then started, changes its flags as its requests run, and leaves through
 * closed. Cutting only marks the entry and returns its socket; the entry stays until closed is
 * called for its key.
 */
#include "display_ctl/console/connection_policy.h"

#include <algorithm>

namespace display_ctl::console {

ConnectionPolicy::Admission ConnectionPolicy::admit(const std::string& address, bool offMachine) {
    if (offMachine) {
        const auto found = offMachineCounts_.find(address);
        // Connections marked cut still count towards their address until they are closed. The
        // refusal comes before the search below, so a peer at its own limit can't push out someone
        // else's connection.
        if (found != offMachineCounts_.end() && found->second >= limits_.perPeer) return {};
    }
    if (live() < limits_.most) return {true, {}};
    Peer* oldest = nullptr;
    // The map is ordered by key, which says nothing about age, so all entries are compared by
    // their order number.
    for (auto& [key, peer] : peers_) {
        if (peer.cut || peer.tokenShown || peer.setAside) continue;
        if (oldest == nullptr || peer.order < oldest->order) oldest = &peer;
    }
    if (oldest == nullptr) return {};
    // Marked at once, so that live() already leaves it out and the next admit picks another.
    oldest->cut = true;
    return {true, {oldest->socket}};
}

void ConnectionPolicy::started(Key key, int socket, const std::string& address, bool offMachine,
                               Clock::time_point now) {
    Peer peer;
    peer.socket = socket;
    peer.address = address;
    peer.offMachine = offMachine;
    peer.order = nextOrder_++;
    peer.requestStarted = now;
    if (offMachine) ++offMachineCounts_[address];
    peers_[key] = std::move(peer);
}

void ConnectionPolicy::closed(Key key) {
    const auto found = peers_.find(key);
    if (found == peers_.end()) return;
    if (found->second.offMachine) {
        const auto count = offMachineCounts_.find(found->second.address);
        // The address is dropped at zero, so the map holds only peers with open connections.
        if (count != offMachineCounts_.end() && --count->second <= 0) offMachineCounts_.erase(count);
    }
    peers_.erase(found);
}

ConnectionPolicy::Peer* ConnectionPolicy::find(Key key) {
    const auto found = peers_.find(key);
    return found == peers_.end() ? nullptr : &found->second;
}

void ConnectionPolicy::tokenShown(Key key) {
    if (Peer* peer = find(key)) peer->tokenShown = true;
}

void ConnectionPolicy::answering(Key key) {
    if (Peer* peer = find(key)) peer->answering = true;
}

void ConnectionPolicy::requestEnded(Key key, Clock::time_point now) {
    // A key that is not known is ignored, here and in the other setters.
    if (Peer* peer = find(key)) {
        peer->answering = false;
        peer->requestStarted = now;
    }
}

void ConnectionPolicy::setAside(Key key) {
    if (Peer* peer = find(key)) peer->setAside = true;
}

std::vector<ConnectionPolicy::Key> ConnectionPolicy::takeSetAside() {
    std::vector<Key> woken;
    for (auto& [key, peer] : peers_) {
        if (!peer.setAside) continue;
        peer.setAside = false;
        woken.push_back(key);
    }
    return woken;
}

// The mark makes sure that each socket is reported once. The limit itself is still in time: with a
// deadline of 10 s, a request is cut after more than 10 s, not at 10 s exactly.
std::vector<int> ConnectionPolicy::overdue(Clock::time_point now) {
    std::vector<int> cut;
    for (auto& [key, peer] : peers_) {
        if (peer.cut || peer.answering || peer.setAside) continue;
        if (now - peer.requestStarted > limits_.requestDeadline) {
            peer.cut = true;
            cut.push_back(peer.socket);
        }
    }
    return cut;
}

int ConnectionPolicy::live() const {
    return static_cast<int>(std::ranges::count_if(peers_, [](const auto& entry) { return !entry.second.cut; }));
}

}  // namespace display_ctl::console
