// The main body of the process and the report of its result.
#pragma once

#include <string>

#include "runtime/runtime.hpp"
#include "velmora/error.hpp"

namespace velmora {

// Installs logging, parses the command line (help, version and usage errors
// end the process there), then runs the start-up sequence to its end on the
// runtime, waiting for it on the calling thread.
class ControlThread;
Status run_server(Runtime& runtime, ControlThread& control, int argc, char** argv);

// "Error: " and the error, then its causes under "Caused by:", one per line.
std::string format_error_report(const Error& error);

// The whole process after its signals and standard descriptors are set up:
// builds the runtime, runs run_server, shuts the runtime down, reports.
// Returns the exit status.
int process_main(int argc, char** argv);

}  // namespace velmora
