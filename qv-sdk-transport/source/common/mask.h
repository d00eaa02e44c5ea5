// The one form in which secrets appear in this library's log lines:
// "***(" + number of bytes + ")". Only the length survives, so a log still
// shows whether a value was present without showing the value.
#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qv_transport_sdk {

// "***(n)" for a non-empty secret, "" for an empty one.
std::string MaskSecret(std::string_view secret);

// Binary payloads (frame bytes, bodies) by size only, in the same form.
std::string MaskBytes(const void* data, size_t length);

// A JSON text with the values of the named members masked, at any depth.
// Text that is not a JSON object is masked as a whole.
std::string MaskJsonMembers(std::string_view jsonText, std::initializer_list<std::string_view> keys);

// A URL or request target with the value of each named query parameter
// masked, e.g. "...?sig=***(40)&x=1".
std::string MaskQueryParams(std::string_view url, std::initializer_list<std::string_view> names);

}  // namespace qv_transport_sdk
