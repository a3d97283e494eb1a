// The console's events: the one view of the state that the answers and the
// event streams (GET /api/events) carry, and how many streams may be open.
//
// How this works
// - StateWatcher keeps the view: the mode and the pending pattern, the port
//   names, the status view (ports, MIDI inputs, findings), the programs as
//   their status entries show them, and a count of the library's changes.
//   GET /api/state answers from it; nothing is gathered per request.
// - Its thread is woken by inotify on the state directory, the library
//   (pictures/) and the runtime directory, and rescans only what the changes
//   name: the mode and pattern files, one port name entry, the library's
//   count, the programs. Wakes are coalesced: at most one refresh per period
//   (250 ms), however fast the directory churns. The programs are judged
//   again every period while one runs (a stopped program renews nothing), the
//   status view every status period (30 s: who holds a port, and the
//   sequencer's inputs, change unseen; a port name entry changed is seen at
//   once).
// - Every change takes the next sequence number, and every answer and event
//   carries the number it was made at, so that a page never lets an older
//   view replace a newer one.
// - StreamSlot caps the open streams below the server's worker count, so
//   open pages never starve the other requests.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "display_ctl/inspect/directory_watch_posix.h"

namespace display_ctl::console {

class StateWatcher {
public:
    struct Snapshot {
        std::uint64_t generation = 0;  // the sequence: counts every change below
        std::uint64_t stateGeneration = 0;
        std::string data;  // the mode and the pattern, with "sequence": one line of JSON
        std::uint64_t programsGeneration = 0;
        std::string programs;  // the programs as they run now, with "sequence": one line of JSON
        std::uint64_t libraryGeneration = 0;  // counts the changes of pictures/ and picture.bmp
        std::uint64_t statusGeneration = 0;
        std::string answer;  // GET /api/state: state, status and programs, with "sequence"
    };
    using StatusSource = std::function<nlohmann::json()>;

    StateWatcher(std::filesystem::path stateDir, std::chrono::milliseconds period, StatusSource status = {},
                 std::chrono::milliseconds statusPeriod = std::chrono::seconds(30));
    ~StateWatcher() { stop(); }
    StateWatcher(const StateWatcher&) = delete;
    StateWatcher& operator=(const StateWatcher&) = delete;

    Snapshot current() const;

    // The snapshot once its generation differs from `seen`, or nullopt after
    // `limit` or once stopping.
    std::optional<Snapshot> waitForChange(std::uint64_t seen, std::chrono::milliseconds limit);

    bool stopping() const;

    // Looks at the mode and the pattern at once (after a write of our own),
    // and at the library too when `library`.
    void poke(bool library = false);

    // Ends the thread and every wait; callable from any thread.
    void stop();

    // How many refreshes have been made, and of which parts (for the tests
    // and the benchmark that hold the watcher to its period).
    struct Counts {
        std::uint64_t refreshes = 0;
        std::uint64_t portLooks = 0;  // single port name entries looked at
        std::uint64_t statusGathers = 0;
    };
    Counts counts() const;

private:
    struct Dirty {
        bool live = false;
        bool programs = false;
        bool library = false;
        bool status = false;
        bool everything = false;
        std::set<std::string> portNames;
        bool any() const { return live || programs || library || status || everything || !portNames.empty(); }
    };

    void watch(const std::stop_token& stop);
    // Adds what is not watched yet; true when one was added.
    bool watchDirectories();
    void sort(const std::string& name, bool written, Dirty& dirty) const;
    void refresh(Dirty dirty);
    bool lookAtPorts(const Dirty& dirty);
    std::string programsNow();
    std::optional<std::string> libraryName(const std::string& version);

    const std::filesystem::path stateDir_;
    const std::filesystem::path runtimeDir_;
    const std::chrono::milliseconds period_;
    const StatusSource statusSource_;
    const std::chrono::milliseconds statusPeriod_;
    // The watch, made before the first look; used by the thread alone after.
    std::optional<ChangeWatch> inotify_;
    int stateIndex_ = -1;
    int libraryIndex_ = -1;
    int runtimeIndex_ = -1;
    std::mutex refreshing_;  // one refresh at a time; what follows is its own
    std::map<std::string, std::string> portLines_;
    std::map<std::string, std::optional<std::string>> names_;  // picture version -> library name
    std::uint64_t namesAtLibrary_ = 0;
    nlohmann::json live_;
    nlohmann::json status_ = nlohmann::json::object();
    nlohmann::json programs_;
    std::atomic<bool> programRuns_ = false;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Snapshot snapshot_;
    Counts counts_;
    bool stopping_ = false;
    std::jthread thread_;  // last: started once everything else exists
};

// One of the capped event streams; the slot is given back when the stream's
// provider is destroyed, however the stream ended.
class StreamSlot {
public:
    // A slot while fewer than `most` are taken, else nullptr.
    static std::shared_ptr<StreamSlot> take(std::atomic<int>& open, int most);
    ~StreamSlot() { --open_; }
    StreamSlot(const StreamSlot&) = delete;
    StreamSlot& operator=(const StreamSlot&) = delete;

private:
    explicit StreamSlot(std::atomic<int>& open) : open_(open) {}
    std::atomic<int>& open_;
};

// One server-sent event carrying `data`, a line of JSON.
std::string eventText(const std::string& data, std::string_view name = "state");

// Both programs as `status --json` shows them under "programs", with the time
// they were judged at ("now", ms since the epoch). For the player: the
// version of picture.bmp as it is now ("pictureVersion"); and "next", the
// picture.bmp that a later pass will play, while it is not the pass's
// picture. Library names ("name") come from `nameOf` (a picture's version ->
// its library name), when given.
using LibraryNaming = std::function<std::optional<std::string>(const std::string& version)>;
nlohmann::json programsView(const std::filesystem::path& runtimeDir, const LibraryNaming& nameOf = {});

}  // namespace display_ctl::console
