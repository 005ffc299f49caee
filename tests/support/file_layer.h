// The host data library's file layer reached as the module reaches it, for
// the tests that drive it directly: a statement run on the calling thread's
// LIB, and the keyed get of a concept on its CMP.
#ifndef VELTRO_TESTS_FILE_LAYER_H
#define VELTRO_TESTS_FILE_LAYER_H

#include <cstddef>
#include <cstring>
#include <limits>
#include <ostream>
#include <string>
#include <vector>

#include <veltro/dalvora.h>
#include <veltro/records.h>

namespace vtest {

// What a statement on LIB gave: the library's error and the database's
// words after it was set, and LIB:RECORD as each row filled it.
struct LibRows {
    std::string error, backend;
    std::vector<std::string> rows;  // byte for byte
    bool operator==(const LibRows &) const = default;
};

inline void PrintTo(const LibRows &r, std::ostream *os)
{
    *os << r.rows.size() << " rows, \"" << r.error << "\", \"" << r.backend << "\"";
}

// Runs `sql` on the calling thread's LIB and reads its rows, `most` at most.
inline LibRows run_on_lib(const std::string &sql, std::size_t most = std::numeric_limits<std::size_t>::max())
{
    LibRows r;
    dalvora_set_property(dalvora_file_instance(DALVORA_FILE_LIB), DALVORA_PROP_SQL, sql.c_str());
    r.error = dalvora_error();
    r.backend = dalvora_backend_error();
    dalvora_access *access = dalvora_access_instance(DALVORA_ACCESS_LIB);
    while (r.rows.size() < most && dalvora_access_ops_of(access)->next(access) == 0)
        r.rows.emplace_back(reinterpret_cast<const char *>(dalvora_record(DALVORA_LIB)), VR_LIB_SIZE);
    return r;
}

// What the keyed get of a concept gave: the library's error, the database's
// words, and the CPTO_I it loaded.
struct ConceptGot {
    std::string error, backend, cpto_i;
    bool operator==(const ConceptGot &) const = default;
};

inline void PrintTo(const ConceptGot &g, std::ostream *os)
{
    *os << "{\"" << g.error << "\", \"" << g.backend << "\", \"" << g.cpto_i << "\"}";
}

// Gets the concept `code` by the calling thread's keyed get on CMP.
inline ConceptGot get_concept(const std::string &code)
{
    dalvora_clear(DALVORA_CMP);
    unsigned char *cmp = dalvora_record(DALVORA_CMP);
    std::memcpy(cmp + VR_CMP_CONCEPTO, code.data(), code.size());
    dalvora_get(dalvora_file_instance(DALVORA_FILE_CMP), dalvora_key_instance(DALVORA_KEY_CMPLLAVE));
    return {dalvora_error(), dalvora_backend_error(),
            std::string(reinterpret_cast<const char *>(cmp + VR_CMP_CPTO_I),
                        vr_text_length(cmp, VR_CMP_CPTO_I, VR_CMP_CPTO_I_SIZE))};
}

}  // namespace vtest

#endif
