/*
 * Gets a run as far as its first request, turning each obstacle into a text where empty means
 * success. open_requests fills a RequestFile, whose descriptor requests_size measures and whose
 * destructor closes it. take_header gets a header already split, passes its names to map_columns
 * and, only when none of them is a request column, looks for a likelier cause to report.
 */
#include "request_file.h"

#include "shown_name.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "number_text.h"

namespace veltro::cli {

RequestFile::~RequestFile()
{
    // Standard input, descriptor 0, is never marked as owned and so stays open.
    if (owned) ::close(fd);
}

std::string open_requests(const std::string &path, RequestFile &file)
{
    if (path == "-") return {};
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) {
        // Back to the default, so that the object never holds -1 as its descriptor.
        file.fd = 0;
        return "cannot open the requests \"" + shown_name(path) + "\": " + std::strerror(errno);
    }
    file.owned = true;
    // Opening a folder for reading succeeds, so it has to be asked for here. The descriptor is
    // already owned, and the destructor closes it on this path too.
    struct stat st;
    if (::fstat(file.fd, &st) == 0 && S_ISDIR(st.st_mode))
        return "cannot open the requests \"" + shown_name(path) + "\": it is a folder";
    return {};
}

uint64_t requests_size(const RequestFile &file)
{
    struct stat st;
    return ::fstat(file.fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<uint64_t>(st.st_size) : 0;
}

std::string take_header(const CsvRecord &header, char delimiter, const std::vector<std::string> &results,
                        Columns &columns)
{
    if (!header.problem.empty()) return "the header line cannot be read: " + header.problem;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < header.size(); ++i) names.emplace_back(header.field(i));
    std::string usage = map_columns(names, columns, results);
    // A header that names at least one request column was split rightly, so the error of
    // map_columns stands.
    if (usage.empty() || !names_no_request_column(names)) return usage;
    // A spreadsheet in another locale writes another delimiter.
    std::string line;
    for (std::size_t i = 0; i < names.size(); ++i) line += (i ? std::string(1, delimiter) : "") + names[i];
    // The line's values, split on the delimiter given and on the usual ones.
    std::vector<std::string> values = names;
    for (char d : {',', ';', '\t'}) {
        if (d == delimiter) continue;
        std::vector<std::string> split(1);
        for (char c : line) {
            if (c == d)
                split.emplace_back();
            else
                split.back() += c;
        }
        // Added before the probe, so that the search for values below also sees the pieces:
        // "1001;5000" read with ',' is one name, but gives "1001" and "5000" here.
        values.insert(values.end(), split.begin(), split.end());
        Columns probe;
        if (map_columns(split, probe).empty())
            return std::string("the header names none of the request columns, but split on ") + delimiter_name(d) +
                   "s it names them all: give --delimiter " +
                   (d == '\t' ? std::string("tab") : "'" + std::string(1, d) + "'");
    }
    // A file written without its header starts with a request: thirteen
    // missing columns would not say so.
    for (const std::string &name : values) {
        double number = 0;
        int32_t day = 0;
        if (name.empty() || (!read_real(name, number).empty() && !read_date(name, day).empty())) continue;
        // At most 20 bytes are shown: of a value of 25, the first 17 and "...".
        const std::string example = name.size() > 20 ? name.substr(0, 17) + "..." : name;
        return "the first line holds values (such as \"" + example +
               "\"), not the names of the columns: the requests must begin with a header line that names them "
               "(EMPLEADO, N_PRESTAMO, CONCEPTO, ...)";
    }
    return usage;
}

std::string database_unusable(dalvora_status status, const std::string &message)
{
    // The data library names the database without its password; the hint
    // does not name it again.
    if (status == DALVORA_E_SCHEMA) return message + "; run 'veltro init' on it to make them";
    return message;
}

}  // namespace veltro::cli
