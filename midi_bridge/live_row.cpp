/*
 * Keeps one shared row packet behind a mutex; note changes go in through edit and snapshot copies
 * the whole row out.
 */
#include "midi_bridge/live_row.h"

namespace midi_bridge {

SharedRow liveRow;

namespace {
constexpr int kFirstMappedNote = 36;
}

void SharedRow::reset() {
    edit([](common::rowData& row) { row = common::makeRow(common::kBridgeHeader, {}); });
}

common::rowData SharedRow::snapshot() const {
    const std::scoped_lock lock(mutex_);
    return row_;
}

std::size_t columnForNote(int note) noexcept {
    constexpr int columns = static_cast<int>(common::kColumns);
    // The remainder takes the sign of the dividend: note 30 gives -6, and adding 24 makes it
    // column 18.
    const int remainder = (note - kFirstMappedNote) % columns;
    return static_cast<std::size_t>(remainder < 0 ? remainder + columns : remainder);
}

void applyNoteOn(common::rowData& row, int note, int velocity) noexcept {
    row.onTimes[columnForNote(note)] = static_cast<std::uint16_t>(velocity);
}

void setNoteOnTime(int note, int velocity) {
    liveRow.edit([&](common::rowData& row) { applyNoteOn(row, note, velocity); });
}

}  // namespace midi_bridge
