// Parameter lookup on arbitrary names and texts: no crash, and a result that
// is always one of the defaults or a piece of the text.
#include <cstring>
#include <string>

#include <fuzzer/FuzzedDataProvider.h>

#include <veltro/quenstil.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    FuzzedDataProvider in(data, size);
    std::string name = in.ConsumeRandomLengthString(64);
    unsigned char last = in.ConsumeIntegral<unsigned char>();
    size_t cap = in.ConsumeIntegralInRange<size_t>(1, 300);
    std::string text = in.ConsumeRemainingBytesAsString();
    std::string out(cap, '\xff');
    size_t n = VARCPTGEN(name.c_str(), "No", "Blank", text.c_str(), last, out.data(), cap);
    size_t written = std::strlen(out.c_str());
    if (written != (n < cap ? n : cap - 1)) __builtin_trap();
    std::string got(out.c_str());
    if (n < cap && got != "No" && got != "Blank" && text.find(got) == std::string::npos) __builtin_trap();

    // The SQL literal of the same text: quoted, quotes doubled, nothing more.
    std::string lit(2 * name.size() + 3, '\0');
    size_t m = FNSQLFMT(name.c_str(), lit.data(), lit.size());
    lit.resize(std::strlen(lit.c_str()));
    if (m != lit.size() || lit.front() != '\'' || lit.back() != '\'') __builtin_trap();
    for (size_t i = 1; i + 1 < lit.size(); ++i)
        if (lit[i] == '\'' && lit[++i] != '\'') __builtin_trap();
    return 0;
}
