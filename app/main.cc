/*
 * Forwards to hubMain; its -1 on failed start-up reaches the shell as 255.
 */
#include "app/HubMain.h"

int main(int argc, const char** argv) { return hubMain(argc, argv); }
