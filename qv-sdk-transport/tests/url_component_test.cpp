// A caller's text as one URL component: only what would change the URL's
// structure is percent-encoded.
#include "common/url_component.h"

#include <gtest/gtest.h>

namespace qv_transport_sdk {
namespace {

TEST(UrlComponent, EncodesOnlyStructureCharacters) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"app1", "app1"},
      {"S1g&SECRET#TAIL", "S1g%26SECRET%23TAIL"},
      {"a?b c%d", "a%3Fb%20c%25d"},
      {std::string("\r\n\t\x01\x7f", 5), "%0D%0A%09%01%7F"},
      {"base64+/=", "base64+/="},  // kept: what gateways read today
      {"\xc3\xa9", "\xc3\xa9"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EncodeUrlComponent(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace qv_transport_sdk
