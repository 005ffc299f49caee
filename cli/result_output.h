// Where the results go: standard output, or a file that is replaced only by
// a complete run.
//
// With a file, the results are written to a file without a name in the same
// folder (or, where the file system has none, a hidden temporary one, and
// the hidden files that killed runs left there are removed), which is named
// and renamed over the file when the run completes (exit 0 or 1), the
// folder synced after; on a stop, an interruption, a failed write or a kill
// the file stays as it was and no other file is left. The new file
// keeps the permission bits of the one it replaces, never its set-id or
// sticky bits; a symbolic link is followed to the file it points to, but
// not one that another user planted in a folder others can write. Either way only whole rows are ever
// left behind: a write that fails half-way through a row (a full disk, a
// file size limit) is cut back to the last whole row where the output can
// be cut (a regular file), and only that row's bytes are taken back: what a
// file given as `>> FILE` already held stays.
//
// A table (table_text.h) is held until the run ends and drawn then, when the
// run completes or, on standard output, when it stops early: its rows are
// written at once, and so are counted as written when handed over.
#ifndef VELTRO_CLI_RESULT_OUTPUT_H
#define VELTRO_CLI_RESULT_OUTPUT_H

#include <cstddef>
#include <string>
#include <vector>

namespace veltro::cli {

class ResultOutput {
public:
    ResultOutput() = default;
    ~ResultOutput();
    ResultOutput(const ResultOutput &) = delete;
    ResultOutput &operator=(const ResultOutput &) = delete;

    // Standard output when `path` is empty or "-". False and error() on failure.
    bool open(const std::string &path);
    // The rows written from here on, CSV with commas, are drawn as a table.
    void hold_as_table() { table_ = true; }

    enum class Wrote { ok, closed, failed };
    // Writes rows: `text` holds them, `row_ends` where each ends. `rows` gets
    // how many were written whole. closed: nobody reads any more (a closed
    // pipe); failed: error() says why.
    Wrote write(const std::string &text, const std::vector<std::size_t> &row_ends, std::size_t &rows);

    // The run is complete: the file takes the results. False and error() on
    // failure (the file then stays as it was).
    bool commit();
    // The run is not complete: the file stays as it was.
    void abandon();

    const std::string &error() const { return error_; }
    // The file the results replace, links followed; "" for standard output.
    const std::string &replaced() const { return replaced_; }

    // How far a run that ends early got, for its message: how many of the
    // rows read were written; with a file given to be replaced, that it was
    // left as it was, since none of them reached it.
    std::string rows_written(unsigned long long written, unsigned long long read) const;

private:
    // Draws and writes the held table, once; a closed pipe ends the process
    // as a closed pipe would have.
    bool write_table();
    std::string temp_name() const;
    bool name_unnamed();
    void remove_leftovers() const;

    int fd_ = 1;
    bool table_ = false;
    std::string held_;         // the table's rows, the header first
    std::size_t held_rows_ = 0;
    std::string path_;
    // The file's temporary name, once it has one; "" while it is unnamed.
    std::string temp_;
    std::string folder_;    // of the replaced file, with its '/'; "" for the current folder
    bool unnamed_ = false;  // made without a name (O_TMPFILE)
    // The file the run replaces: path_, or the file a symbolic link of that
    // name points to, so that the link stays a link.
    std::string replaced_;
    std::string error_;
};

// A reader that goes away and a file size limit are write errors to handle
// (Wrote::closed, Wrote::failed), not signals to die of.
void handle_write_signals_as_errors();

// Ends the process as a closed pipe would have, had its signal not been
// ignored: quietly, with the status of SIGPIPE, as the standard tools do.
[[noreturn]] void end_as_closed_pipe();

}  // namespace veltro::cli

#endif
