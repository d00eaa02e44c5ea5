// Credentials in this library's log lines, in the one form the system uses:
// "***(" + length + ")"; and the escaping of texts joined into the upload URL.
#pragma once

#include <string>
#include <string_view>

namespace qv_sky_watch {

// "***(n)" for a non-empty secret, "" for an empty one.
std::string MaskSecret(std::string_view secret);

// An observer's event description (JSON) with its "sessionId" masked; a text
// that is not a JSON object is masked as a whole.
std::string MaskSessionId(std::string_view jsonDesc);

// Percent-encodes the characters that would change a URL's structure when the
// text is joined into it: '&', '#', '?', '%', space, control characters and,
// with `slash`, '/'. Everything else is kept as it is.
std::string EscapeUrlPart(std::string_view text, bool slash);

// True when the text holds a CR or LF (it would end a request header early).
bool HasLineBreak(std::string_view text);

}  // namespace qv_sky_watch
