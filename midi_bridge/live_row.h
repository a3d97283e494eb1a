// The live row: the one row packet the MIDI bridge streams to the display.
//
// `liveRow` is written by the MIDI callback thread (one column per Note On) and
// read by the sender on the main thread, so it lives behind a mutex: writers
// edit it under the lock and the sender sends a copy taken under the lock, so a
// packet never mixes values from before and after one note.
//
// Note map: Note On n with velocity v sets column (n - 36) mod 24, taken as the
// non-negative remainder so that notes below 36 continue the cycle downward
// (35 -> column 23, 12 -> column 0). The velocity is stored unchanged.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "common/row_packet.h"

namespace midi_bridge {

class SharedRow {
public:
    // Magic "KZRW", command 2, argument 0, every column dark.
    void reset();
    [[nodiscard]] common::rowData snapshot() const;

    // Runs edit(row) with the row locked.
    template <typename Edit>
    void edit(Edit&& editRow) {
        const std::scoped_lock lock(mutex_);
        std::forward<Edit>(editRow)(row_);
    }

private:
    mutable std::mutex mutex_;
    common::rowData row_{};
};

extern SharedRow liveRow;

// The column that note `note` lights: (note - 36) mod 24, never negative.
[[nodiscard]] std::size_t columnForNote(int note) noexcept;

// Applies the note map to `row`.
void applyNoteOn(common::rowData& row, int note, int velocity) noexcept;

// Applies the note map to liveRow.
void setNoteOnTime(int note, int velocity);

}  // namespace midi_bridge
