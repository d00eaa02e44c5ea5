// The built add-on as a shared library: its module entry points, without a
// Node.js host (nothing of N-API is called, so nothing needs binding).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(AddonModule, ReportsApiVersionEight) {
  void* handle = dlopen(QV_ADDON_FILE, RTLD_LAZY | RTLD_LOCAL);
  ASSERT_NE(handle, nullptr) << dlerror();
  using VersionFn = int32_t (*)();
  auto version = reinterpret_cast<VersionFn>(dlsym(handle, "node_api_module_get_api_version_v1"));
  ASSERT_NE(version, nullptr);
  EXPECT_EQ(version(), 8);
  EXPECT_NE(dlsym(handle, "napi_register_module_v1"), nullptr);
  // Nothing of our own is visible from outside.
  EXPECT_EQ(dlsym(handle, "_ZN19LumoraRtcObjectWrap4InitEN4Napi3EnvENS0_6ObjectE"), nullptr);
  dlclose(handle);
}

}  // namespace
