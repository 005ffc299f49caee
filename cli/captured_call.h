// One call of the module with its trace captured, for the command's own
// explanations: the figures are the ones the module computed in that very
// call, read off its trace records.
#ifndef VELTRO_CLI_CAPTURED_CALL_H
#define VELTRO_CLI_CAPTURED_CALL_H

#include <string>

#include "trace_figures.h"

namespace veltro::cli {

// Calls VELTRO on the calling thread's MSP:RECORD with every trace record it
// makes captured instead of written, whatever the concept's MSP:Debug says
// (the trace's first line still shows the concept's own parameter text).
// `lines` gets the records as lines. Empty on success, else why the lines
// could not be read.
std::string call_captured(std::string &lines, TraceFigures &figures);

}  // namespace veltro::cli

#endif
