#include <gtest/gtest.h>

#include <cstdlib>

#include "qv/platform/codepage.h"

namespace {

// The only test of this program: the settings read the environment at first
// use, so nothing may convert before it sets the variables.
TEST(CodePageEnvTest, InitialSettingsComeFromTheEnvironment) {
  ::setenv(qv::platform::kAnsiCodePageEnv, "CP1252", 1);
  ::setenv(qv::platform::kOemCodePageEnv, "CP437", 1);
  EXPECT_EQ(qv::platform::GetAnsiCodePage(), "CP1252");
  EXPECT_EQ(qv::platform::GetOemCodePage(), "CP437");
  std::wstring wide;
  ASSERT_EQ(qv::platform::ToWide(qv::platform::CodePage::kAnsi, "\xE9", wide), qv::platform::ConvertStatus::kOk);
  EXPECT_EQ(wide, std::wstring(1, wchar_t{0xE9}));
  std::string oem;
  ASSERT_EQ(qv::platform::FromWide(qv::platform::CodePage::kOem, wide, oem), qv::platform::ConvertStatus::kOk);
  EXPECT_EQ(oem, "\x82");
  qv::platform::SetAnsiCodePage("");
  EXPECT_EQ(qv::platform::GetAnsiCodePage(), "UTF-8");
}

}  // namespace
