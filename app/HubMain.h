#pragma once

// The executable's entry: reads the command line, waits for the internet, loads the
// association and runs the hub until it stops. Returns the process exit status.
int hubMain(int argc, const char** argv);
