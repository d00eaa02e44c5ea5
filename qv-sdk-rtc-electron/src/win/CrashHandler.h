// Crash dumps for the add-on: the platform's dump writer, with a filter in
// front of it for the faults that are not crashes (V8 turns out-of-bounds
// accesses of WebAssembly memory into a RuntimeError through SIGSEGV).
#pragma once

#include <string>

// Directs crash dumps into dump_directory (which should exist); the first
// call installs the handlers. False when they could not be installed.
bool EnableCrashDumps(const std::string& dump_directory);
