#pragma once

// ambrel-logger --record: the link and the CSV log without any window, for a
// line PC without a screen. Returns the exit code: 0 done, 2 bad arguments,
// 3 the port never opened.
int runRecorder(int argc, char* argv[]);
