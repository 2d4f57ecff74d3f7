// Every way the program can end, in one place.
#pragma once

namespace fm::app {

enum ExitStatus : int {
  kExitSuccess = 0,
  // A command-line error, a help request or invalid option values.
  kExitUsage = 2,
  // A failure the program does not handle itself (see abortRun).
  kExitAbort = 2,
  // Fewer input files than frames to merge into one.
  kExitTooFewInputs = 3,
  // An input frame whose size differs from the first frame's.
  kExitFrameSize = 4,
};

}  // namespace fm::app
