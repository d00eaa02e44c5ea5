// What the network manager's source files share: the login steps, the texts
// of its reports, the steady clock and the transport with its event link.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "network_manager.h"
#include "network_manager_log.h"

namespace qv_transport_sdk {

namespace {

// Login progress steps reported to the step callback.
constexpr int kStepDiscovery = 0;
constexpr int kStepServerList = 1;
constexpr int kStepLoginRequest = 2;
constexpr int kStepLoginAccepted = 3;

const char* const kBudgetExpiredDesc = "Reconnect, timeOut";
const char* const kLogoutOk = "logout ok";
const char* const kLogoutNotOk = "logout not 200 ok";

inline int64_t SteadyNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Reports the events of one transport, tagged with the login generation it
// was made for, so that a replaced transport never acts on a newer login.
class NetworkManager::TransportLink : public TcpEventHandler {
 public:
  TransportLink(std::weak_ptr<NetworkManager> owner, uint64_t generation)
      : owner_(std::move(owner)), generation_(generation) {}

  void onConnected(const char* localIp, int localPort, const char* remoteIp,
                   int remotePort) override {
    if (auto nm = Current()) {
      nm->TransportConnected(generation_, localIp ? localIp : "", static_cast<uint16_t>(localPort),
                             remoteIp ? remoteIp : "", static_cast<uint16_t>(remotePort));
    }
  }
  void onError(int code, std::string& desc) override {
    if (auto nm = owner_.lock()) {
      NM_LOG_AT(nm->logger_name_, kLogVerbose, "[{}]onError: code={},desc={}", nm->GetTag(), code,
                nm->LogText(desc));
      if (Stale(*nm)) return;
      nm->TransportError(generation_, ErrorCode::kTcpEventFlags, code, desc);
    }
  }
  void onClose(int code) override {
    if (auto nm = owner_.lock()) {
      NM_LOG_AT(nm->logger_name_, kLogVerbose, "[{}]onClose: code={}", nm->GetTag(), code);
      if (Stale(*nm)) return;
      nm->TransportError(generation_, ErrorCode::kTcpEventFlags, code, "onClosed");
    }
  }
  void onMessageV2(std::vector<char>& frame) override {
    if (auto nm = owner_.lock()) nm->TransportFrame(generation_, frame);
  }
  bool ReadPaused() override {
    auto nm = owner_.lock();
    return nm && nm->ReadPaused();
  }

 private:
  // A replaced transport's events are dropped here, on its loop thread,
  // rather than queued: nothing would act on them, and this loop thread must
  // not wait for room in a queue while its owner joins it.
  bool Stale(const NetworkManager& nm) const { return generation_ != nm.generation_.load(); }
  std::shared_ptr<NetworkManager> Current() const {
    auto nm = owner_.lock();
    return nm && !Stale(*nm) ? nm : nullptr;
  }

  std::weak_ptr<NetworkManager> owner_;
  const uint64_t generation_;
};

struct NetworkManager::Transport {
  std::unique_ptr<TransportLink> link;
  TcpTransport* tcp = nullptr;
  // The transport goes first: destroying it joins its loop thread, after
  // which nothing calls the link any more.
  ~Transport() { DestroyTcpTransport(tcp); }
};

}  // namespace qv_transport_sdk
