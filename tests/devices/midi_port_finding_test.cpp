// Finding MIDI input ports in a system's port list, and finding them again
// after they went away, with a fake port list in place of the ALSA sequencer
// or WinMM.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "devices/midi_port_finder.h"
#include "devices/midi_port_watch.h"

namespace {

using namespace std::chrono_literals;
using devices::NumberedPort;
using devices::PortNaming;
using ::testing::ElementsAre;

// As RtMidi names the ports of a machine with two keyboards and a synthesizer.
const std::vector<std::string> kMachine{
    "Midi Through:Midi Through Port-0 14:0",
    "Keystation 49:Keystation 49 MIDI 1 20:0",
    "Launchkey Mini:Launchkey Mini MIDI 1 24:0",
    "Launchkey Mini:Launchkey Mini MIDI 2 24:1",
    "Synth:Synth 28:0",
};

// Puts the two numberings side by side: "1 #2" is port number 1 at system index 2. They drift
// apart once numbering leaves a port out.
std::string summary(const NumberedPort& port) {
    return std::to_string(port.number) + " #" + std::to_string(port.index) + " [" + port.address + "] " + port.name;
}

std::vector<std::string> summaries(const std::vector<NumberedPort>& ports) {
    std::vector<std::string> lines;
    for (const auto& port : ports) lines.push_back(summary(port));
    return lines;
}

// ---- numbering --------------------------------------------------------------------------

TEST(PortNumbering, LeavesOutMidiThroughAndSplitsOffTheAddress) {
    // Numbers count just the ports that are kept, while the index stays the place in the system's
    // own list. Midi Through holds index 0 here, so number 0 goes to index 1 and number 3 to index
    // 4.
    EXPECT_THAT(summaries(devices::numberPorts(kMachine, PortNaming::alsaSequencer)),
                ElementsAre("0 #1 [20:0] Keystation 49:Keystation 49 MIDI 1",
                            "1 #2 [24:0] Launchkey Mini:Launchkey Mini MIDI 1",
                            "2 #3 [24:1] Launchkey Mini:Launchkey Mini MIDI 2", "3 #4 [28:0] Synth:Synth"));
}

TEST(PortNumbering, OnlyATrailingClientAndPortIsAnAddress) {
    // The address must be digits, a colon and digits at the very end. "Port 2" has no colon and
    // "1:2x" ends in a letter, so both names stay whole with an empty address. "Two Words 1:0" is
    // split at its last space alone.
    EXPECT_THAT(summaries(devices::numberPorts({"Odd:Port 2", "Odd:Port 1:2x", "Plain", "Two Words 1:0"},
                                                PortNaming::alsaSequencer)),
                ElementsAre("0 #0 [] Odd:Port 2", "1 #1 [] Odd:Port 1:2x", "2 #2 [] Plain", "3 #3 [1:0] Two Words"));
}

TEST(PortNumbering, PlainNamesKeepEveryPortAndTheWholeName) {
    // With plain naming neither ALSA rule applies: "Midi Through" is kept as port 0 and "14:0"
    // stays in the name.
    EXPECT_THAT(summaries(devices::numberPorts({"Midi Through 14:0", "USB Keyboard"}, PortNaming::plain)),
                ElementsAre("0 #0 [] Midi Through 14:0", "1 #1 [] USB Keyboard"));
}

TEST(PortNumbering, FindsByNumberInThatNumbering) {
    const auto ports = devices::numberPorts(kMachine, PortNaming::alsaSequencer);
    // Checked with ASSERT because the next line dereferences the result. Four ports are left after
    // numbering, so 3 is the last valid number and 4 and -1 find nothing.
    ASSERT_TRUE(devices::findByNumber(ports, 0));
    EXPECT_EQ(devices::findByNumber(ports, 0)->address, "20:0");
    EXPECT_EQ(devices::findByNumber(ports, 3)->address, "28:0");
    EXPECT_FALSE(devices::findByNumber(ports, 4));
    EXPECT_FALSE(devices::findByNumber(ports, -1));
}

// ---- names ----------------------------------------------------------------------------

struct NameCase {
    std::string title;
    std::vector<std::string> machine;
    std::string wanted;
    // This is the filtered number, not the system index: the synthesizer is expected as 3 although
    // it stands at index 4.
    std::optional<int> number;  // the port found, nullopt for none
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// NameCase. Failures then show the title instead of a dump of the object.
void PrintTo(const NameCase& c, std::ostream* out) { *out << c.title; }

class FindByName : public ::testing::TestWithParam<NameCase> {};

TEST_P(FindByName, FindsTheExpectedPort) {
    const auto found =
        devices::findByName(devices::numberPorts(GetParam().machine, PortNaming::alsaSequencer), GetParam().wanted);
    // Both sides must agree on whether a port exists before either optional is dereferenced; the
    // check inside the if relies on this one having passed.
    ASSERT_EQ(found.has_value(), GetParam().number.has_value()) << (found ? summary(*found) : "none");
    if (found) {
        EXPECT_EQ(found->number, *GetParam().number) << summary(*found);
    }
}

// An exact name, ignoring case, is preferred over a partial one wherever it stands. "keys:keys" is
// also contained in "Keys:Keys Extra" at number 0, yet number 1 is expected. Among partial matches
// the lowest place wins: "launchkey mini midi" fits numbers 1 and 2 and gives 1. Matching sees the
// name after the address was split off, so "28:0" finds nothing.
INSTANTIATE_TEST_SUITE_P(
    Table, FindByName,
    ::testing::Values(
        NameCase{"ExactIgnoringCase", kMachine, "synth:SYNTH", 3},
        NameCase{"PartialIgnoringCase", kMachine, "keystation", 0},
        NameCase{"SeveralPartialsTakeTheFirstInPortOrder", kMachine, "launchkey mini midi", 1},
        NameCase{"ExactBeatsAnEarlierPartial",
                 {"Keys:Keys Extra 20:0", "Keys:Keys 24:0"}, "keys:keys", 1},
        NameCase{"ExactBeatsAPartialOfTheSameName", kMachine, "Launchkey Mini:Launchkey Mini MIDI 2", 2},
        NameCase{"TheAddressIsNoPartOfTheName", kMachine, "28:0", std::nullopt},
        NameCase{"NorIsItAfterTheName", kMachine, "Synth:Synth 28", std::nullopt},
        NameCase{"MidiThroughIsNeverChosen", kMachine, "Through", std::nullopt},
        NameCase{"NothingMatches", kMachine, "Piano", std::nullopt},
        NameCase{"AnEmptyNameMatchesNothing", kMachine, "", std::nullopt}),
    [](const ::testing::TestParamInfo<NameCase>& param) { return param.param.title; });

struct AgainCase {
    std::string title;
    std::vector<std::string> machine;
    std::optional<unsigned> index;  // the system index found again, nullopt for none
};

void PrintTo(const AgainCase& c, std::ostream* out) { *out << c.title; }

class FindAgain : public ::testing::TestWithParam<AgainCase> {};

// The port that was lost: Launchkey Mini MIDI 1 at 24:0.
TEST_P(FindAgain, FindsTheLostPortByItsName) {
    // In kMachine this port has system index 2 and number 1. The table's lists move it around, so
    // neither value can be relied on to find it again.
    const NumberedPort lost{2, 1, "Launchkey Mini:Launchkey Mini MIDI 1", "24:0"};
    // Each list is numbered afresh before the search, as a finder would meet it after the system's
    // ports have changed.
    const auto found = devices::findAgain(devices::numberPorts(GetParam().machine, PortNaming::alsaSequencer), lost);
    ASSERT_EQ(found.has_value(), GetParam().index.has_value()) << (found ? summary(*found) : "none");
    if (found) {
        EXPECT_EQ(found->index, *GetParam().index) << summary(*found);
    }
}

// The whole name has to match, and the old address only decides between equal names. With twins at
// 32:0 (index 0) and 24:0 (index 1), the second is chosen because the lost port was at 24:0. A
// longer name at 24:0 is refused, so the address alone is not enough.
INSTANTIATE_TEST_SUITE_P(
    Table, FindAgain,
    ::testing::Values(
        AgainCase{"StillThere", kMachine, 2U},
        AgainCase{"GoneAltogether", {"Keystation 49:Keystation 49 MIDI 1 20:0"}, std::nullopt},
        AgainCase{"BackUnderAnotherNumberAndAddress",
                  {"Synth:Synth 28:0", "Keystation 49:Keystation 49 MIDI 1 20:0",
                   "Launchkey Mini:Launchkey Mini MIDI 1 32:0"},
                  2U},
        AgainCase{"ItsOldAddressWinsOverAnEarlierTwin",
                  {"Launchkey Mini:Launchkey Mini MIDI 1 32:0", "Launchkey Mini:Launchkey Mini MIDI 1 24:0"}, 1U},
        AgainCase{"APartialNameIsNotTheSamePort", {"Launchkey Mini:Launchkey Mini MIDI 1 Extra 24:0"}, std::nullopt}),
    [](const ::testing::TestParamInfo<AgainCase>& param) { return param.param.title; });

// ---- an input on a fake system, going away and coming back ---------------------------------

class FakeSystem final : public devices::MidiPortSystem {
public:
    // Kept outside FakeSystem because the input takes ownership of that object, while the test
    // still has to steer and inspect the system. Every access goes through the mutex, since the
    // input looks at the system from another thread.
    struct Shared {
        std::mutex mutex;
        // nullopt means that the list cannot be read, which is different from a readable list with
        // no ports in it.
        std::optional<std::vector<std::string>> names;
        // Holds a value only between a successful openPort and the next closePort, so the tests
        // can use it to see whether a port is open.
        std::optional<unsigned> openIndex;
        Delivery delivery;
        bool failed = false;
        bool refuseOpen = false;
        std::vector<unsigned> opened;
    };

    explicit FakeSystem(Shared& shared) : shared_(shared) {}

    std::optional<std::vector<std::string>> inputNames() override {
        const std::scoped_lock lock(shared_.mutex);
        return shared_.names;
    }
    bool openPort(unsigned index, Delivery delivery, std::string& reason) override {
        const std::scoped_lock lock(shared_.mutex);
        // A refusal changes nothing but the reason, which the input is expected to put at the end
        // of its own error text, as in "... - busy".
        if (shared_.refuseOpen) {
            reason = "busy";
            return false;
        }
        shared_.openIndex = index;
        shared_.delivery = std::move(delivery);
        // A newly opened port starts healthy. If the flag stayed set, the next look would take the
        // reopened port for a failed one.
        shared_.failed = false;
        shared_.opened.push_back(index);
        return true;
    }
    void closePort() override {
        const std::scoped_lock lock(shared_.mutex);
        shared_.openIndex.reset();
        // After this, play() finds no delivery and returns false.
        shared_.delivery = nullptr;
    }
    bool portFailed() override {
        const std::scoped_lock lock(shared_.mutex);
        return shared_.failed;
    }

private:
    // Only a reference, so the Shared object must outlive the input that owns this system. In the
    // fixture it is a member, and the inputs are locals of the test bodies, which end first.
    Shared& shared_;
};

class WatchedInput : public ::testing::Test {
protected:
    std::unique_ptr<devices::WatchedPortInput> open(devices::WantedPort wanted, std::string* error = nullptr) {
        // The leading 1 is the id the input reports in deliveries and notices, whichever port is
        // opened. The 5ms is the time between looks at the system, kept short so that changes are
        // noticed quickly.
        devices::WatchedPortSettings settings{1, std::move(wanted), PortNaming::alsaSequencer, "ALSA sequencer", 5ms};
        return devices::WatchedPortInput::open(
            std::make_unique<FakeSystem>(system_), std::move(settings),
            [this](const devices::MidiInput& handle, unsigned message, std::uint32_t param1, std::uint32_t) {
                // A mutex apart from system_.mutex, so recording never competes with the fake
                // system's own lock.
                const std::scoped_lock lock(mutex_);
                received_.push_back({static_cast<std::uint32_t>(handle.deviceId()), message, param1});
            },
            [this](const std::string& line) {
                // Notices can come from the watching thread while the test polls notices(), hence
                // the lock here and the copy returned there.
                const std::scoped_lock lock(mutex_);
                notices_.push_back(line);
            },
            error);
    }
    void setNames(std::optional<std::vector<std::string>> names) {
        const std::scoped_lock lock(system_.mutex);
        system_.names = std::move(names);
    }
    // Plays one message through the open port, as the system's thread would.
    bool play(std::uint32_t packed) {
        devices::MidiPortSystem::Delivery delivery;
        {
            const std::scoped_lock lock(system_.mutex);
            // Copied under the lock but called after it is released. The fake's methods take the
            // same non-recursive mutex, so a delivery that led back into them would otherwise
            // deadlock.
            delivery = system_.delivery;
        }
        // The result only says whether a port was open to play on. An input that is not started
        // may still drop the message, so tests check received() as well.
        if (!delivery) return false;
        delivery(devices::kMidiData, packed, 0);
        return true;
    }
    std::optional<unsigned> openIndex() {
        const std::scoped_lock lock(system_.mutex);
        return system_.openIndex;
    }
    std::vector<std::string> notices() {
        const std::scoped_lock lock(mutex_);
        return notices_;
    }
    std::vector<std::vector<std::uint32_t>> received() {
        const std::scoped_lock lock(mutex_);
        return received_;
    }
    template <typename Predicate>
    static bool eventually(Predicate&& predicate) {
        // The 20 seconds are a limit for failure, not a delay: the predicate is tried first and
        // then about every 2ms. The steady clock keeps changes of the system time from shortening
        // or stretching the wait.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (!predicate()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(2ms);
        }
        return true;
    }

    FakeSystem::Shared system_;
    std::mutex mutex_;
    std::vector<std::string> notices_;
    std::vector<std::vector<std::uint32_t>> received_;  // device id, message code, param1
};

TEST_F(WatchedInput, OpensByNumberOrByNameAndDeliversWithThePortNumberAsId) {
    setNames(kMachine);
    auto byNumber = open({1, {}});
    ASSERT_NE(byNumber, nullptr);
    // Number 1 is index 2, because Midi Through takes index 0 but gets no number.
    EXPECT_EQ(openIndex(), 2U);
    // Both inputs would share the one fake system and its single open port, so the first has to be
    // closed before the second is opened.
    byNumber->close();

    auto byName = open({std::nullopt, "synth"});
    ASSERT_NE(byName, nullptr);
    EXPECT_EQ(openIndex(), 4U);
    EXPECT_TRUE(play(0x643C90U));  // not started yet: nothing arrives
    byName->start();
    EXPECT_TRUE(play(0x653D90U));
    // Only the message played after start() is there. Its id is the 1 from the settings, although
    // the synthesizer found by name has number 3 in the list.
    EXPECT_EQ(received(), (std::vector<std::vector<std::uint32_t>>{{1, devices::kMidiData, 0x653D90U}}));
}

// The port asked for is kept as its number and a plain name and made into a
// WantedPort in the test: a WantedPort (its std::string) nested in the table's
// cases draws a false maybe-uninitialized from g++ 12 at -O3.
struct RefusedOpen {
    std::string title;
    std::optional<std::vector<std::string>> names;
    std::optional<int> number;
    const char* name;
    bool refuseOpen;
    std::string reason;
};

void PrintTo(const RefusedOpen& c, std::ostream* out) { *out << c.title; }

// The parameter comes through WithParamInterface because WatchedInput already derives from Test;
// TestWithParam would bring in a second Test base.
class WatchedInputRefusal : public WatchedInput, public ::testing::WithParamInterface<RefusedOpen> {};

TEST_P(WatchedInputRefusal, IsAFailedOpenWithItsReason) {
    setNames(GetParam().names);
    {
        // The lock ends with this block. Holding it across open() would deadlock, since inputNames
        // and openPort lock the same mutex.
        const std::scoped_lock lock(system_.mutex);
        system_.refuseOpen = GetParam().refuseOpen;
    }
    std::string error;
    EXPECT_EQ(open({GetParam().number, GetParam().name}, &error), nullptr);
    EXPECT_EQ(error, GetParam().reason);
}

// The texts are compared whole. Number 4 is the first one past the four numbered ports. Number 0
// resolves to the Keystation at 20:0, so its refusal names the address and the port as well as the
// system's reason.
INSTANTIATE_TEST_SUITE_P(
    Table, WatchedInputRefusal,
    ::testing::Values(
        RefusedOpen{"ANameThatMatchesNothing", kMachine, std::nullopt, "Piano", false,
                    "No ALSA sequencer input port with the name \"Piano\""},
        RefusedOpen{"ANumberBeyondTheList", kMachine, 4, "", false, "No ALSA sequencer input port with the number 4"},
        RefusedOpen{"NoListAtAll", std::nullopt, 0, "", false, "Cannot list the ALSA sequencer input ports"},
        RefusedOpen{"APortThatDoesNotOpen", kMachine, 0, "", true,
                    "Cannot open ALSA sequencer port 20:0 Keystation 49:Keystation 49 MIDI 1 - busy"}),
    [](const ::testing::TestParamInfo<RefusedOpen>& param) { return param.param.title; });

TEST_F(WatchedInput, APortThatLeavesAndComesBackUnderAnotherNumberIsOpenedAgain) {
    setNames(kMachine);
    auto input = open({1, {}});
    ASSERT_NE(input, nullptr);
    input->start();

    // The Launchkey is gone and the Synth now has number 1. Watching by number would move to the
    // wrong instrument; instead the input is expected to report its port as lost.
    setNames(std::vector<std::string>{"Keystation 49:Keystation 49 MIDI 1 20:0", "Synth:Synth 28:0"});
    ASSERT_TRUE(eventually([&] { return notices().size() == 1; }));
    // Already closed by the time the notice is seen, so the port has to be closed before the line
    // is sent.
    EXPECT_FALSE(openIndex());
    // A list that cannot be read meanwhile changes nothing.
    setNames(std::nullopt);
    setNames(std::vector<std::string>{"Synth:Synth 28:0", "Keystation 49:Keystation 49 MIDI 1 20:0",
                                      "Launchkey Mini:Launchkey Mini MIDI 1 32:0"});
    ASSERT_TRUE(eventually([&] { return notices().size() == 2; }));
    // The same index as at the start, but not a leftover: it was empty after the port went away,
    // so a value here means a new open. The port's number is now 2 and its address 32:0.
    EXPECT_EQ(openIndex(), 2U);
    EXPECT_THAT(notices(), ElementsAre("MIDI input 1 went away (ALSA sequencer port 24:0 Launchkey Mini:Launchkey "
                                       "Mini MIDI 1: it left the port list); waiting for it to come back",
                                       "MIDI input 1 is back (ALSA sequencer port 32:0 Launchkey Mini:Launchkey Mini "
                                       "MIDI 1)"));
    // Its messages arrive as before, under the number it was asked for.
    EXPECT_TRUE(play(0x7F3090U));
    EXPECT_EQ(received(), (std::vector<std::vector<std::uint32_t>>{{1, devices::kMidiData, 0x7F3090U}}));
}

TEST_F(WatchedInput, AFailedPortIsClosedAndReopenedOnceItOpensAgain) {
    setNames(kMachine);
    auto input = open({std::nullopt, "keystation"});
    ASSERT_NE(input, nullptr);
    input->start();
    {
        // Both flags change under one lock. If the failure were visible before the refusal, a look
        // in between could reopen the port at once and the waiting phase would be missed.
        const std::scoped_lock lock(system_.mutex);
        system_.refuseOpen = true;
        system_.failed = true;
    }
    ASSERT_TRUE(eventually([&] { return notices().size() == 1; }));
    // The port is still in the list, so the loss can only have been learned from portFailed().
    EXPECT_THAT(notices().front(), ::testing::HasSubstr("its device failed"));
    // Refused opens are tried again at later looks, without more lines.
    std::this_thread::sleep_for(50ms);  // a bounded observation window of about ten looks
    EXPECT_EQ(notices().size(), 1U);
    {
        const std::scoped_lock lock(system_.mutex);
        system_.refuseOpen = false;
    }
    ASSERT_TRUE(eventually([&] { return notices().size() == 2; }));
    EXPECT_EQ(openIndex(), 1U);
    input->close();
    // Closing the input also closes the system's port, which empties the index.
    EXPECT_FALSE(openIndex());
}

}  // namespace
