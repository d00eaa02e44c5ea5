/*
 * Checks how addresses and library names are mapped to file paths, using the test program and the
 * C library as known modules. A lookup that finds nothing must give an empty string.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <gnu/libc-version.h>

#include "qv/platform/module.h"

namespace {

using namespace qv::platform;

int FunctionInThisProgram() { return 1; }

// Without a slash, rfind returns npos and adding 1 wraps to 0, so the whole string is returned.
std::string BaseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

TEST(ModulePathTest, AddressInTheProgramGivesTheExecutable) {
  const std::string exe = ExecutablePath();
  ASSERT_FALSE(exe.empty());
  EXPECT_EQ(exe.front(), '/');
  EXPECT_EQ(access(exe.c_str(), X_OK), 0);
  EXPECT_EQ(ModulePathOf(reinterpret_cast<const void*>(&FunctionInThisProgram)), exe);
}

TEST(ModulePathTest, AddressInALibraryGivesTheLibrary) {
  // A C library function no sanitizer intercepts.
  const std::string libc = ModulePathOf(reinterpret_cast<const void*>(&gnu_get_libc_version));
  ASSERT_FALSE(libc.empty());
  EXPECT_EQ(libc.front(), '/');
  EXPECT_NE(BaseName(libc).find("libc"), std::string::npos) << libc;
  // Looking up by name and by address must give the same path.
  EXPECT_EQ(LoadedModulePath("libc.so.6"), libc);
}

TEST(ModulePathTest, UnknownAddressesAndNamesGiveEmpty) {
  EXPECT_EQ(ModulePathOf(nullptr), "");
  EXPECT_EQ(LoadedModulePath("libno-such-module-qv.so"), "");
  EXPECT_EQ(LoadedModulePath(""), "");
}

// A file directly under the root keeps "/", while a name without a slash gives an empty string.
TEST(ModulePathTest, DirectoryOf) {
  const struct {
    const char* path;
    const char* dir;
  } cases[] = {
      {"/usr/lib/libx.so", "/usr/lib"}, {"/libx.so", "/"}, {"libx.so", ""}, {"a/b/", "a/b"}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(DirectoryOf(c.path), c.dir) << c.path;
}

}  // namespace
