// FNSQLFMT: a text as one single-quoted SQL literal.
#include <cstring>

#include <veltro/quenstil.h>

extern "C" size_t FNSQLFMT(const char *value, char *out, size_t cap)
{
    // A result that does not fit is cut before the piece that does not fit,
    // and a doubled quote is one piece: a cut literal is left open, never
    // closed early, so it cannot end in the middle of the value.
    size_t need = 0, w = 0;
    bool cut = false;
    auto emit = [&](const char *piece, size_t n) {
        need += n;
        if (cut || !out || cap == 0) return;
        if (w + n + 1 > cap) {
            cut = true;
            return;
        }
        std::memcpy(out + w, piece, n);
        w += n;
    };
    emit("'", 1);
    for (const char *p = value ? value : ""; *p; ++p) {
        if (*p == '\'')
            emit("''", 2);
        else
            emit(p, 1);
    }
    emit("'", 1);
    if (out && cap > 0) out[w] = '\0';
    return need;
}
