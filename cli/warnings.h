// Notes on a result that was computed but is probably not what was meant.
//
// A note never changes the result; it says what the call met that a clerk
// would want to know: defaults taken for a concept CMP does not hold, a
// calendar basis that is almost "J", an interest type with no rule of its
// own, payments dated before the loan starts, a loan's key with blanks
// around it that found no payment, an installment raised to the interest
// floor, an installment of 0. The notes come from what the call
// itself read (the rows it fetched, the concept it found) and, for the last
// two, from the call's own trace, captured in a second run of the same call
// on the same state of the database.
#ifndef VELTRO_CLI_WARNINGS_H
#define VELTRO_CLI_WARNINGS_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace veltro::cli {

// What a call's fetched rows showed; filled by watch_row.
struct RowWatch {
    int32_t start = 0;             // MSP:F_Inicio of the call
    long before_start = 0;         // payments the call takes that are dated before it
    int32_t earliest = 0;          // the earliest of them
    long fetched = 0;              // rows of LIB the call's statement gave
};

// The interest types of the concepts met in one state of the database (a
// batch), so that a concept's text is read for its type once, not per row.
// Cleared when a new batch begins.
struct TypeMemo {
    struct Entry {
        char code[8];
        std::size_t length;
        char type;
    };
    Entry entries[16];
    std::size_t used = 0;
    void clear() { used = 0; }
};

// The watcher of dalvora_watch_rows; context is a RowWatch.
void watch_row(const unsigned char *lib_record, void *context);

// The notes on the call just made on the calling thread's records, joined
// by "; " into `notes` (emptied first; "" when there is nothing to say).
// `cuota` is the installment the call gave.
void call_notes(const RowWatch &watch, TypeMemo &types, double cuota, std::string &notes);

// The separator of notes.
inline constexpr const char *note_separator = "; ";

}  // namespace veltro::cli

#endif
