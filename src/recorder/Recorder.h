#pragma once

namespace ambrel {
struct CommandLine;
}

// ambrel-logger --record: the link and the run's outputs without a window,
// for a line PC without a screen. Returns the exit code: 0 done, 2 an output
// that cannot start, 3 the port never opened.
int runRecorder(int argc, char* argv[], const ambrel::CommandLine& options);
