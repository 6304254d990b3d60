#include "app/HubMain.h"

#include <csignal>
#include <cstdio>

#include "core/Tavlo.h"

// Placeholder until the command line lands: runs the hub's loop in the foreground.
int hubMain(int /*argc*/, const char** /*argv*/) { return 0; }
