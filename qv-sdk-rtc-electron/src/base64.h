// Standard base64 (RFC 4648 alphabet, "=" padding, no line breaks), written
// into a buffer sized once before the first byte is encoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace lumora_addon {

// Characters that `length` input bytes become: 4 per started group of 3.
constexpr size_t Base64EncodedLength(size_t length) { return (length + 2) / 3 * 4; }

// Writes exactly Base64EncodedLength(length) characters to `out` (no
// terminator). `out` must not overlap `bytes`.
void Base64EncodeTo(const uint8_t* bytes, size_t length, char* out);

// `prefix` followed by the base64 text of `bytes`, allocated once.
std::string Base64Encode(const uint8_t* bytes, size_t length, const std::string& prefix = std::string());

}  // namespace lumora_addon
