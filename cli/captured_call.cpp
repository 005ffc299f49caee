#include "captured_call.h"

#include <veltro/dalvora.h>
#include <veltro/quenstil.h>
#include <veltro/veltro.h>

namespace veltro::cli {

namespace {

// Tracing on for this thread's calls, and its records kept, until the end
// of the scope, also when it ends by an exception.
struct Capture {
    Capture()
    {
        quenstil_pin_parameter("MSP:Debug", "1");
        dalvora_capture_trace(1);
    }
    ~Capture()
    {
        dalvora_capture_trace(0);
        quenstil_pin_parameter("MSP:Debug", nullptr);
    }
    Capture(const Capture &) = delete;
    Capture &operator=(const Capture &) = delete;
};

}  // namespace

std::string call_captured(std::string &lines, TraceFigures &figures)
{
    {
        Capture capture;
        VELTRO();
        std::size_t n = 0;
        const char *text = dalvora_captured_trace(&n);
        lines.assign(text, n);
    }
    return read_trace_figures(lines, figures);
}

}  // namespace veltro::cli
