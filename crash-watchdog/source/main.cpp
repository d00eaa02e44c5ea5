/*
 * Hands the arguments to RunMain and exits with its result.
 */
#include "watchdog.h"

int main(int argc, char** argv) { return qv::watchdog::RunMain(argc, argv); }
