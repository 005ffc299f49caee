// The fast way of rounding against the exact way on the 387 unit, which
// this build computes doubles with: the table of the unit tests, under each
// precision a host may leave the unit in (64 bits, the runtime's start-up
// default, and 53 bits, which many Windows programs set).
#include <float.h>

#include <cstdio>

#include "../support/rounding_table.h"

int main()
{
    struct Precision {
        const char *name;
        unsigned control;
    };
    const Precision precisions[] = {{"64-bit", _PC_64}, {"53-bit", _PC_53}};
    bool failed = false;
    for (const Precision &p : precisions) {
        _controlfp(p.control, _MCW_PC);
        rtable::Comparison c{{0, 8}};
        rtable::Table{}.each(c);
        std::printf("387 unit at %s precision: %ld doubles at 0 and 8 places, %ld of %ld roundings by the fast way, "
                    "%ld differ\n%s",
                    p.name, c.cases, c.decided, 2 * c.cases, c.differ, c.first.c_str());
        if (c.differ != 0) {
            std::printf("FAIL at %s precision\n", p.name);
            failed = true;
        }
    }
    _controlfp(_CW_DEFAULT, _MCW_PC);
    if (!failed) std::printf("all passed\n");
    return failed ? 1 : 0;
}
