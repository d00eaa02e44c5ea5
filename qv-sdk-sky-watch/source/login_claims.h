// How many Logins of each main type the library holds, so that each Login
// that took is undone by exactly one Logout, whatever became of the login
// the main type joined.
//
// A claim is one accepted Login of a main type. It is
//   - waiting while the login request it made or joined has no result;
//   - in once the library is logged in (a successful result, or a Login
//     that joined a login that stood);
//   - out once that login ended without a Logout (refused, given up,
//     kicked off): the main type's next Login takes an out claim back
//     instead of adding one, so the recovery the host makes after such an
//     end does not count the main type twice.
// A failed login result drops the claims that waited for it (those Logins
// did not take) and puts the ones it took back out again.
//
// Not thread-safe: its owner guards it (LumoraSkyWatchImp's login state lock).
#pragma once

#include <map>

namespace qv_sky_watch {

class LoginClaims {
 public:
  // A Login that joins the library's login while it stands or is being
  // made again by the transport client.
  void Join(int mainType);
  // A Login that makes, or waits for, a login request. Returns what
  // UndoWait needs when the transport client refuses the request at once.
  bool Wait(int mainType);
  void UndoWait(int mainType, bool tookBack);

  void LoginSucceeded();
  void LoginFailed();
  // The login ended without a Logout: every claim in goes out.
  void LoginEnded();

  // A Logout: one claim of the main type goes (an out one first). A Logout
  // without a claim still counts down, as the count always has.
  void Release(int mainType);
  // The last Logout: the path stops, nothing is held any more.
  void Clear();

  // Logins not yet undone by a Logout: what loginCount shows.
  int Total() const;

 private:
  struct Claims {
    int waiting = 0;  // new Logins waiting for a result
    int back = 0;     // out claims taken back, waiting for a result
    int in = 0;
    int out = 0;
  };

  std::map<int, Claims> by_type_;
  int unmatched_logouts_ = 0;
};

}  // namespace qv_sky_watch
