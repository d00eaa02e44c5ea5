// Fuzz target: the server-node discovery reply as the gateway sends it, with
// a sig of the input's choosing. Whatever the reply holds, parsing never
// throws or crashes, every server it yields is usable, and the sig never
// shows in clear in the texts that reach the log and the callbacks.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/mask.h"
#include "common/url_component.h"
#include "network_manager_parts.h"

namespace qv_transport_sdk {
std::string MaskSignatures(const std::string& text);  // network_manager.cpp
}

namespace {

using qv_transport_sdk::EncodeUrlComponent;
using qv_transport_sdk::SecretMasker;

// A sig that could be made up of the mask's own characters could appear
// next to or inside a mark without leaking anything, and one too short is
// not looked for in free text; such sigs are not checked.
bool Checkable(const std::string& sig) {
  if (sig.size() < qv_transport_sdk::kMinMaskedValueLength) return false;
  bool non_digit = false;
  for (char c : sig) {
    if (c == '*' || c == '(' || c == ')') return false;
    non_digit |= c < '0' || c > '9';
  }
  return non_digit;
}

void ExpectMasked(const std::string& text, const std::string& sig) {
  if (text.find(sig) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // First byte: the sig's length; then the sig; the rest is the reply body.
  const size_t sig_length = 1 + data[0] % 24;
  if (size < 1 + sig_length) return 0;
  const std::string sig(reinterpret_cast<const char*>(data + 1), sig_length);
  const std::string body(reinterpret_cast<const char*>(data + 1 + sig_length), size - 1 - sig_length);
  // The engine's report names the request's URL.
  const std::string desc = "{\"uri\":\"http://127.0.0.1:1/v2/lumora/appid/a/ap/access/get?sig=" +
                           EncodeUrlComponent(sig) + "\"}";

  const qv_transport_sdk::ServerNodeReply reply = qv_transport_sdk::ParseServerNodeReply(body, desc);
  if (reply.code == 0 && reply.servers.empty()) std::abort();  // accepted, yet nothing to connect to
  for (const auto& server : reply.servers) {
    for (char c : server.first) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) std::abort();  // unusable address kept
    }
  }

  SecretMasker masker;
  masker.Set({sig});
  if (Checkable(sig)) {
    // What the network manager logs and hands to callers.
    ExpectMasked(masker.Mask(qv_transport_sdk::MaskSignatures(reply.message)), sig);
    ExpectMasked(masker.Mask(qv_transport_sdk::MaskSignatures(desc)), sig);
    ExpectMasked(masker.Mask(body), sig);
  }
  // Masking is idempotent.
  const std::string once = masker.Mask(reply.message);
  if (masker.Mask(once) != once) std::abort();
  return 0;
}
