// Where loaded code lives on disk (the stand-in for GetModuleHandle and
// GetModuleFileName).
#pragma once

#include <string>

namespace qv::platform {

// Absolute path of the executable or shared library that contains address;
// empty when the address belongs to no loaded module.
std::string ModulePathOf(const void* address);

// Absolute path of the running program (/proc/self/exe).
std::string ExecutablePath();

// Absolute path of a loaded shared library found by its file name (the part
// after the last '/', for example "libqv-sdk-rtc.so"); empty when no loaded
// module has that name.
std::string LoadedModulePath(const std::string& file_name);

// The directory part of a path, without the trailing separator ("" for a bare
// file name, "/" for a file in the root).
std::string DirectoryOf(const std::string& path);

}  // namespace qv::platform
