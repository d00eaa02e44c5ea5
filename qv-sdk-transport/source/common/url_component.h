// One component of a URL (a path segment or a query value) built from a
// caller's text: the characters that would change the URL's structure are
// percent-encoded, everything else is kept as given.
#pragma once

#include <string>
#include <string_view>

namespace qv_transport_sdk {

// "%XX" (upper-case hex) for '&', '#', '?', '%', space, control
// characters and DEL; every other byte as it is.
std::string EncodeUrlComponent(std::string_view text);

}  // namespace qv_transport_sdk
