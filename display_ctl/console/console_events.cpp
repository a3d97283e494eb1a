/*
 * Watches the state, library and runtime directories and publishes what changed as numbered
 * snapshots that event streams wait for. Changes are sorted into a Dirty set naming the parts of
 * the view they touch; refresh gathers only those parts, compares them with the last ones and
 * raises the generation when something differs. The watcher's thread does this at most once per
 * period, while poke does it at once on the caller's thread. The mutex refreshing_ lets one
 * refresh run at a time, and mutex_ is held only to copy or replace the published snapshot and
 * counts.
 */
#include "display_ctl/console/console_events.h"

#include <cinttypes>
#include <cstdio>
#include <utility>

#include "display_ctl/console/console_state.h"
#include "display_ctl/inspect/directory_watch_posix.h"
#include "display_ctl/inspect/port_listing.h"
#include "display_ctl/inspect/program_view.h"
#include "display_ctl/store/file_facts_posix.h"
#include "display_ctl/store/picture_library.h"
#include "platform/runtime_dir.h"
#include "state/program_status.h"
#include "state/state_entries.h"

namespace display_ctl::console {

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// The version is made of the file's identity, size and modification time, so a replaced picture
// gets a new one without its content being read. It is empty when the file can't be examined, and
// callers treat that as no version.
std::string versionOf(const std::filesystem::path& picture) {
    const auto facts = statFacts(picture);
    if (!facts) return {};
    return pictureVersion(static_cast<std::uint64_t>(facts->fileSystem), static_cast<std::uint64_t>(facts->inode),
                          static_cast<std::uint64_t>(facts->size), facts->modifiedNs);
}

// The picture the player's file names now, when a later pass will play it:
// the file has been replaced since the pass that the device shows began.
json nextPicture(const json& player, const std::string& versionNow, const LibraryNaming& nameOf) {
    // The player object is const here, and indexing a const object with a key that is absent is
    // undefined, so "passPicture", "running" and "picture" must be present, as null if need be.
    const json& pass = player["passPicture"];
    // The order matters: the version is read only once the pass is known to be an object. No next
    // picture is given when the player is not running, when the file can't be examined, or when it
    // is still the one being shown.
    if (!player["running"].get<bool>() || !pass.is_object() || versionNow.empty() ||
        pass["version"].get<std::string>() == versionNow) {
        return nullptr;
    }
    json next{{"path", player["picture"]}, {"version", versionNow}, {"name", nullptr}};
    if (nameOf) {
        if (auto name = nameOf(versionNow)) next["name"] = *name;
    }
    return next;
}

bool isStatusEntryName(const std::string& name) {
    return name == state::kPlayerStatusFileName || name == state::kBridgeStatusFileName;
}

// The programs' view without the time it was judged at: what tells a change.
json withoutTime(json programs) {
    // The argument is a copy, so the caller's view keeps its time.
    programs.erase("now");
    return programs;
}

// While a refresh is due, the changes are taken this often.
constexpr std::chrono::milliseconds kBatchEvery{50};

std::chrono::milliseconds atLeastZero(Clock::duration left) {
    // Rounds up: with 0.4 ms left, rounding down would wait 0 ms and spin until the time had come.
    // Time already past gives zero, not a negative wait.
    return std::max(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(0));
}

}  // namespace

json programsView(const std::filesystem::path& runtimeDir, const LibraryNaming& nameOf) {
    // Taken once, so that both programs are judged at the same moment and "now" belongs to both.
    const std::int64_t now = nowMs();
    json player = programJson(readProgramView(runtimeDir, state::ProgramKind::player, now));
    std::string versionNow;
    if (player["picture"].is_string()) versionNow = versionOf(player["picture"].get<std::string>());
    player["pictureVersion"] = versionNow;
    if (player["passPicture"].is_object()) {
        json& pass = player["passPicture"];
        // The name is set to null first, so the key is there whether or not the library knows the
        // picture.
        pass["name"] = nullptr;
        if (nameOf) {
            if (auto name = nameOf(pass["version"].get<std::string>())) pass["name"] = *name;
        }
    }
    player["next"] = nextPicture(player, versionNow, nameOf);
    return {{"now", now},
            {"bitmap_player", std::move(player)},
            {"midi_bridge", programJson(readProgramView(runtimeDir, state::ProgramKind::bridge, now))}};
}

// Members are initialized in the order of their declaration, and runtimeDir_ is computed from
// stateDir_, so stateDir_ must stay declared ahead of it.
StateWatcher::StateWatcher(std::filesystem::path stateDir, std::chrono::milliseconds period, StatusSource status,
                           std::chrono::milliseconds statusPeriod)
    : stateDir_(std::move(stateDir)),
      runtimeDir_(platform::runtimeDirectoryFor(stateDir_)),
      period_(period),
      statusSource_(std::move(status)),
      statusPeriod_(statusPeriod),
      inotify_(ChangeWatch::open(nullptr)) {
    // Watched before the first look: nothing changed in between goes unseen.
    watchDirectories();
    Dirty everything;
    everything.everything = true;
    // Done before the thread starts, so current() has a full snapshot as soon as the constructor
    // returns.
    refresh(std::move(everything));
    thread_ = std::jthread([this](const std::stop_token& stop) { watch(stop); });
}

bool StateWatcher::watchDirectories() {
    if (!inotify_) return false;
    bool added = false;
    // A directory that appears later (the library, once made) is watched from
    // then on, and looked at whole once.
    for (auto [index, dir] : {std::pair{&stateIndex_, stateDir_},
                              std::pair{&libraryIndex_, state::pictureLibraryPath(stateDir_)},
                              std::pair{&runtimeIndex_, runtimeDir_}}) {
        // Directories already watched are skipped, so this can be repeated at little cost. The
        // result is true only when a watch was added, and the caller then looks at everything,
        // since whatever was in the directory before has sent no change.
        if (!inotify_->watching(*index) && (*index = inotify_->addDirectory(dir)) >= 0) added = true;
    }
    return added;
}

StateWatcher::Snapshot StateWatcher::current() const {
    const std::lock_guard lock{mutex_};
    return snapshot_;
}

StateWatcher::Counts StateWatcher::counts() const {
    const std::lock_guard lock{mutex_};
    return counts_;
}

std::optional<StateWatcher::Snapshot> StateWatcher::waitForChange(std::uint64_t seen,
                                                                 std::chrono::milliseconds limit) {
    std::unique_lock lock{mutex_};
    // The condition is tested before the first wait, so a caller that is behind gets the snapshot
    // at once. It asks for a different generation, not a higher one.
    changed_.wait_for(lock, limit, [&] { return stopping_ || snapshot_.generation != seen; });
    // Nothing comes back after the limit or on stopping; stopping() tells the two apart.
    if (stopping_ || snapshot_.generation == seen) return std::nullopt;
    return snapshot_;
}

bool StateWatcher::stopping() const {
    const std::lock_guard lock{mutex_};
    return stopping_;
}

// Runs the refresh on the caller's own thread, so the new state is published by the time this
// returns and the watcher's period doesn't delay it.
void StateWatcher::poke(bool library) {
    Dirty dirty;
    dirty.live = true;
    dirty.library = library;
    dirty.programs = library;  // picture.bmp may name the next picture now
    refresh(std::move(dirty));
}

void StateWatcher::stop() {
    {
        // Set under the lock: otherwise a waiter could test the flag, miss the change and then
        // sleep through the notification.
        const std::lock_guard lock{mutex_};
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) {
        thread_.request_stop();
        // The thread may be blocked waiting for directory changes, where the stop request alone
        // doesn't reach it. Without the wake, join would last until that wait ran out.
        if (inotify_) inotify_->wake();
        thread_.join();
    }
}

// Which part of the view a changed entry touches.
void StateWatcher::sort(const std::string& name, bool written, Dirty& dirty) const {
    if (name.empty()) {
        dirty.everything = true;  // a directory itself went or moved
        return;
    }
    // Hidden names are the writers' temporary files: what counts is the rename.
    if (name.front() == '.') return;
    if (name == state::kModeFileName || name == state::kUserPatternFileName) {
        dirty.live = true;
    } else if (name == state::kPictureFileName || name == state::kPictureLibraryDirName) {
        dirty.library = true;
        dirty.programs = true;
    } else if (isStatusEntryName(name)) {
        dirty.programs = true;
    } else if (state::isPortEntryName(name)) {
        // A port name is a link or a device: a file written is none, and
        // one that only changed content stays what it was.
        if (!written) dirty.portNames.insert(name);
    } else {
        // NAME.speed, midi<n>, midi<n>.name, console.token: the status view's.
        dirty.status = true;
    }
}

void StateWatcher::watch(const std::stop_token& stop) {
    std::optional<ChangeWatch>& inotify = inotify_;
    const int& stateIndex = stateIndex_;
    const int& libraryIndex = libraryIndex_;
    const int& runtimeIndex = runtimeIndex_;
    auto lastRefresh = Clock::now();
    auto lastStatus = lastRefresh;
    Dirty dirty;
    std::mutex idle;
    std::condition_variable_any wake;
    // Each round works out how long it may sleep, takes the changes that came, and refreshes if
    // something is dirty and the period has passed. Otherwise dirty is carried into the next
    // round, so nothing noted is lost.
    while (!stop.stop_requested()) {
        bool allWatched = false;
        if (inotify) {
            dirty.everything = watchDirectories() || dirty.everything;
            allWatched = stateIndex >= 0 && libraryIndex >= 0 && runtimeIndex >= 0;
        }
        const auto now = Clock::now();
        // With nothing else to do, sleep until the next gathering of the status is due.
        Clock::duration wait = statusPeriod_ - (now - lastStatus);
        if (dirty.any()) {
            wait = period_ - (now - lastRefresh);
        } else if (programRuns_ || !allWatched) {
            // A running program must be judged again every period, and a directory not yet watched
            // must be tried again, so neither can wait for the longer status period.
            wait = std::min<Clock::duration>(wait, period_);
        }
        if (inotify && dirty.any() && wait > Clock::duration::zero()) {
            // Already due for a refresh: the changes wait in the kernel's
            // queue, taken in batches, so that a churning directory costs a
            // read per batch, not a wake per change.
            std::unique_lock lock{idle};
            // With a period of 500 ms and the last refresh 120 ms ago, 380 ms are left; this
            // sleeps 50 of them, and the zero wait below then takes what has queued up without
            // blocking. The predicate is always false, so only the time or a stop request ends the
            // sleep.
            wake.wait_for(lock, stop, std::min<Clock::duration>(wait, kBatchEvery), [] { return false; });
            wait = Clock::duration::zero();
        }
        if (inotify) {
            const ChangeWatch::Changes changes = inotify->waitForChanges(atLeastZero(wait));
            // When the queue overflowed, some changes were dropped and can't be named, so
            // everything is looked at again.
            dirty.everything = dirty.everything || changes.overflow;
            for (const auto& [directory, name, written] : changes.entries) {
                // Two of the paths may lead to the same directory and share an index. Its changes
                // then go to sort, which knows the names of the state directory and the status
                // entries alike.
                if (directory == libraryIndex && directory != stateIndex) {
                    dirty.library = dirty.library || name.empty() || name.front() != '.';
                    if (name.empty()) dirty.programs = true;
                } else if (directory == runtimeIndex && directory != stateIndex) {
                    dirty.programs = dirty.programs || name.empty() || isStatusEntryName(name);
                } else {
                    sort(name, written, dirty);
                }
            }
        } else {
            std::unique_lock lock{idle};
            wake.wait_for(lock, stop, atLeastZero(wait), [] { return false; });
            // Without change notices there is nothing to tell what moved, so every part is
            // gathered again each time.
            dirty.everything = true;
        }
        if (stop.stop_requested()) break;
        const auto after = Clock::now();
        if (after - lastStatus >= statusPeriod_) dirty.status = true;
        // A program that runs is judged again every period: one stopped renews nothing.
        if (programRuns_ && after - lastRefresh >= period_) dirty.programs = true;
        // This limits refreshes to one per period, however many changes arrive.
        if (!dirty.any() || after - lastRefresh < period_) continue;
        if (dirty.status || dirty.everything) lastStatus = after;
        // The exchange hands over the collected changes and leaves an empty set for the next
        // round.
        refresh(std::exchange(dirty, Dirty{}));
        // Uses the time from before the refresh, so the work itself counts towards the period.
        lastRefresh = after;
    }
}

bool StateWatcher::lookAtPorts(const Dirty& dirty) {
    std::uint64_t looks = 0;
    bool changed = false;
    if (dirty.everything) {
        // The whole list is built anew and compared, which also finds ports that have gone. The
        // other branch looks only at the names that changed, and only those looks are counted.
        std::map<std::string, std::string> lines;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(stateDir_, error)) {
            const std::string name = entry.path().filename().string();
            if (auto line = describeStateDirPort(stateDir_, name)) lines.emplace(name, std::move(*line));
        }
        changed = lines != portLines_;
        portLines_ = std::move(lines);
    } else {
        for (const std::string& name : dirty.portNames) {
            ++looks;
            auto line = describeStateDirPort(stateDir_, name);
            const auto found = portLines_.find(name);
            // No line means that the name is no port now. It is a change only if the name was
            // listed before.
            if (!line) {
                if (found == portLines_.end()) continue;
                portLines_.erase(found);
            } else if (found == portLines_.end()) {
                portLines_.emplace(name, std::move(*line));
            } else if (found->second != *line) {
                found->second = std::move(*line);
            } else {
                continue;
            }
            changed = true;
        }
    }
    const std::lock_guard lock{mutex_};
    counts_.portLooks += looks;
    return changed;
}

std::optional<std::string> StateWatcher::libraryName(const std::string& version) {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    // Device and inode are the first two numbers of a version and are enough to find the file in
    // the library. A version without both, such as the empty one, has no name.
    if (std::sscanf(version.c_str(), "%" SCNu64 "-%" SCNu64, &device, &inode) != 2) return std::nullopt;
    const auto known = names_.find(version);
    if (known != names_.end()) return known->second;
    // Each version is looked up once while the library stays as it is.
    if (names_.size() > 16) names_.clear();
    auto name = libraryNameOf(stateDir_, device, inode);
    names_.emplace(version, name);
    return name;
}

std::string StateWatcher::programsNow() {
    return dumped(programsView(runtimeDir_, [this](const std::string& version) { return libraryName(version); }));
}

void StateWatcher::refresh(Dirty dirty) {
    const std::lock_guard looking{refreshing_};
    bool stateChanged = false;
    bool programsChanged = false;
    bool statusChanged = false;
    // A library change is taken as real without a comparison, unlike the other parts: it always
    // raises the generation.
    const bool libraryChanged = dirty.library || dirty.everything;
    if (dirty.live || dirty.everything) {
        json live = currentLiveState(stateDir_);
        stateChanged = live != live_;
        live_ = std::move(live);
    }
    const bool portsChanged = lookAtPorts(dirty);
    // Runs after lookAtPorts, because a changed port also calls for a new status. Without a status
    // source this part is left alone.
    if ((dirty.status || dirty.everything || portsChanged) && statusSource_) {
        json status = statusSource_();
        statusChanged = status != status_;
        status_ = std::move(status);
        const std::lock_guard lock{mutex_};
        ++counts_.statusGathers;
    }
    // Emptied before programsView runs, which looks names up again; old entries would give
    // pictures the names they had before the change.
    if (libraryChanged) names_.clear();
    if (dirty.programs || libraryChanged) {
        json programs = programsView(runtimeDir_, [this](const std::string& version) { return libraryName(version); });
        // Compared without the time, which differs on every look and would make each one count as
        // a change.
        programsChanged = programs_.is_null() || withoutTime(programs) != withoutTime(programs_);
        // One that runs, or is stopped or hung, is judged again every period.
        const auto watched = [&programs](const char* name) {
            const std::string liveness = programs[name].value("liveness", "");
            return liveness == "running" || liveness == "hung";
        };
        programRuns_ = watched("bitmap_player") || watched("midi_bridge");
        if (programsChanged) programs_ = std::move(programs);
    }
    {
        const std::lock_guard lock{mutex_};
        ++counts_.refreshes;
        if (!stateChanged && !programsChanged && !statusChanged && !libraryChanged) return;
        // One number covers all parts changed in this refresh, and it goes into each text as
        // "sequence", so a client can tell which of two is newer.
        const std::uint64_t sequence = ++snapshot_.generation;
        if (stateChanged) {
            json data = live_;
            data["sequence"] = sequence;
            snapshot_.data = dumped(data);
            ++snapshot_.stateGeneration;
        }
        if (programsChanged) {
            json programs = programs_;
            programs["sequence"] = sequence;
            snapshot_.programs = dumped(programs);
            ++snapshot_.programsGeneration;
        }
        if (statusChanged) ++snapshot_.statusGeneration;
        if (libraryChanged) ++snapshot_.libraryGeneration;
        // The full answer is put together from all parts, changed or not, so that it matches the
        // generation it carries.
        json answer = live_;
        answer["status"] = status_;
        answer["programs"] = programs_;
        answer["sequence"] = sequence;
        snapshot_.answer = dumped(answer);
    }
    // Notified after the lock is released, so that woken streams don't run straight into it.
    changed_.notify_all();
}

std::shared_ptr<StreamSlot> StreamSlot::take(std::atomic<int>& open, int most) {
    int now = open.load();
    // When another thread changes the count first, the exchange fails and loads the new value into
    // now, so the limit is tested again before each try. With a limit of 4 and 3 open, two callers
    // at once can't both get in: the second sees 4 and gets null.
    do {
        if (now >= most) return nullptr;
    } while (!open.compare_exchange_weak(now, now + 1));
    return std::shared_ptr<StreamSlot>(new StreamSlot(open));
}

std::string eventText(const std::string& data, std::string_view name) {
    // `data` is one line: dumped JSON escapes every line end inside it.
    return "event: " + std::string(name) + "\ndata: " + data.substr(0, data.find('\n')) + "\n\n";
}

}  // namespace display_ctl::console
