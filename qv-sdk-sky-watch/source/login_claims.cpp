// Counting of the main types' Logins across login results and ended logins.
#include "login_claims.h"

namespace qv_sky_watch {

void LoginClaims::Join(int mainType) {
  Claims& c = by_type_[mainType];
  if (c.out > 0) {
    --c.out;
  }
  ++c.in;
}

bool LoginClaims::Wait(int mainType) {
  Claims& c = by_type_[mainType];
  if (c.out > 0) {
    --c.out;
    ++c.back;
    return true;
  }
  ++c.waiting;
  return false;
}

void LoginClaims::UndoWait(int mainType, bool tookBack) {
  Claims& c = by_type_[mainType];
  if (tookBack && c.back > 0) {
    --c.back;
    ++c.out;
  } else if (!tookBack && c.waiting > 0) {
    --c.waiting;
  }
}

void LoginClaims::LoginSucceeded() {
  for (auto& [type, c] : by_type_) {
    c.in += c.waiting + c.back;
    c.waiting = 0;
    c.back = 0;
  }
}

void LoginClaims::LoginFailed() {
  for (auto& [type, c] : by_type_) {
    c.out += c.back + c.in;
    c.back = 0;
    c.in = 0;
    c.waiting = 0;
  }
}

void LoginClaims::LoginEnded() {
  for (auto& [type, c] : by_type_) {
    c.out += c.in;
    c.in = 0;
  }
}

void LoginClaims::Release(int mainType) {
  auto it = by_type_.find(mainType);
  if (it == by_type_.end()) {
    ++unmatched_logouts_;
    return;
  }
  Claims& c = it->second;
  for (int* held : {&c.out, &c.back, &c.waiting, &c.in}) {
    if (*held > 0) {
      --*held;
      return;
    }
  }
  ++unmatched_logouts_;
}

void LoginClaims::Clear() {
  by_type_.clear();
  unmatched_logouts_ = 0;
}

int LoginClaims::Total() const {
  int total = -unmatched_logouts_;
  for (const auto& [type, c] : by_type_) total += c.waiting + c.back + c.in + c.out;
  return total;
}

}  // namespace qv_sky_watch
