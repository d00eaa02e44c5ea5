/*
 * Finds the files behind loaded code: the running executable, the module that holds an address,
 * and a module known by its bare file name. Each lookup returns an empty string when it finds
 * nothing, while a path that cannot be resolved is returned as the loader gave it.
 */
#include "qv/platform/module.h"

#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <unistd.h>

#include <cstring>

namespace qv::platform {
namespace {

struct NameSearch {
  const std::string* file_name;
  std::string found;
};

int MatchModule(struct dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<NameSearch*>(data);
  // Nameless entries, as glibc lists the main program, cannot match; 0 continues the walk.
  if (info->dlpi_name == nullptr || info->dlpi_name[0] == '\0') return 0;
  const char* base = std::strrchr(info->dlpi_name, '/');
  base = base ? base + 1 : info->dlpi_name;
  if (*search->file_name == base) {
    search->found = info->dlpi_name;
    // A non-zero return stops dl_iterate_phdr, so the first match wins.
    return 1;
  }
  return 0;
}

std::string Absolute(const std::string& path) {
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) != nullptr) return resolved;
  return path;
}

}  // namespace

std::string ExecutablePath() {
  char buf[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  // readlink adds no terminating zero, so the length comes from n.
  return std::string(buf, static_cast<std::size_t>(n));
}

std::string ModulePathOf(const void* address) {
  Dl_info info = {};
  if (address == nullptr || dladdr(address, &info) == 0 || info.dli_fbase == nullptr) return {};
  // The main program is reported with an empty name or as it was invoked.
  if (info.dli_fname == nullptr || info.dli_fname[0] == '\0' || std::strchr(info.dli_fname, '/') == nullptr) {
    return ExecutablePath();
  }
  return Absolute(info.dli_fname);
}

std::string LoadedModulePath(const std::string& file_name) {
  if (file_name.empty()) return {};
  NameSearch search{&file_name, {}};
  dl_iterate_phdr(&MatchModule, &search);
  if (search.found.empty()) return {};
  return Absolute(search.found);
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {};
  // The root keeps its slash: "/a.so" gives "/", while "a.so" gives an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace qv::platform
