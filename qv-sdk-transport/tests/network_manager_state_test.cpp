// The login state machine as one table: each trigger in each status, with the
// resulting status, events and callbacks. Statuses are reached through real
// exchanges with the loopback peers.
#include "network_manager_fixture.h"

#include "LoginResp.pb.h"
#include "transport_codes.h"

using namespace nm_test;
using namespace qv_transport_sdk;

namespace {

// Each row of the table gets its own World, a client with its own loopback peers, so no row
// inherits state from another; only the recorder is shared. An arrival function drives the client
// into the starting status, the recorder is cleared, and the trigger runs. The test then compares
// the return value, status, events and callback codes with the row. The client is declared after
// the peers and so is destroyed before them.
struct World {
  Peers peers;
  Client client;
  World() { peers.Configure(client.nm()); }
};

using Arrive = void (*)(World&);
using Trigger = int (*)(World&);

// A new client already has LOGIN_STATUS_NO, so there is nothing to drive.
void InNo(World&) {}
// The gateway takes the discovery request and never answers, which holds the login in this status
// for as long as the row needs.
void InLogining(World& w) {
  qv::test_support::Reply never;
  never.mode = qv::test_support::Reply::Mode::kNever;
  w.peers.gateway.SetReply(never);
  ASSERT_EQ(w.client.Login(), TRANSPORT_OK);
  ASSERT_TRUE(w.peers.gateway.WaitForRequests(1, 5s));
  // The login-start event comes through the receive thread and may follow
  // the discovery request to the gateway: it belongs to the arrival.
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGIN_START, 5s));
}
void InSuccess(World& w) {
  ASSERT_EQ(w.client.Login(), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  ASSERT_EQ(w.client.status(), LOGIN_STATUS_SUCCESS);
}
// The connection is silenced only after the login has succeeded, so the login gets its reply and
// the logout does not.
void InLogouting(World& w) {
  InSuccess(w);
  qv::test_support::FaultPlan silent;
  silent.never_reply = true;
  ASSERT_TRUE(w.peers.server.SetFaults(w.peers.server.LatestConnection(), silent));
  ASSERT_EQ(w.client.Logout(), TRANSPORT_OK);
  ASSERT_EQ(w.client.status(), LOGIN_STATUS_LOGOUTING);
  // The request is on the wire; its reply never comes.
  ASSERT_TRUE(w.peers.server.WaitForFrames(
      [](const std::vector<qv::test_support::ReceivedFrame>& frames) {
        for (const auto& f : frames) {
          if (f.msg_type == 10 && f.sub_type == 2) return true;
        }
        return false;
      },
      5s));
}
// The code stays set on the server, so a further login in this status fails with 403 again; the
// row Login_in_4 relies on that.
void InFailed(World& w) {
  w.peers.server.SetLoginCode(403);
  ASSERT_EQ(w.client.Login(), TRANSPORT_OK);
  ASSERT_TRUE(Recorder::Get().WaitForResults(1, 10s));
  ASSERT_TRUE(w.client.WaitStatus(LOGIN_STATUS_FAILED, 2s));
}
// The server is not started again, so the re-login cannot finish while the row runs.
void InRelogining(World& w) {
  InSuccess(w);
  w.peers.server.Stop();
  ASSERT_TRUE(Recorder::Get().WaitForEvent(NETWORK_LOGINING, 10s));
  ASSERT_EQ(w.client.status(), LOGIN_STATUS_RELOGINING);
}

int DoLogin(World& w) { return w.client.Login("TRACE-T"); }
int DoLogout(World& w) { return w.client.Logout(); }
// Calls the handler directly, without a real socket error. It has no result of its own, so the
// rows expect 0.
int DoNetworkError(World& w) {
  w.client.nm().onNetworkError(TRANSPORT_ERR_CONNECT, "test error");
  return 0;
}

struct Row {
  const char* name;
  Arrive arrive;
  Trigger trigger;
  int want_return;
  LoginStatus want_status;
  std::vector<int> want_events;  // the first events after the trigger
  // When false, events beyond the length of want_events are cut off before the comparison, so only
  // the first ones have to match.
  bool only_these_events;
  std::vector<int> want_codes;  // login/logout callback codes after the trigger
};

// GoogleTest picks this up for failure messages; without it, a row would be printed as raw bytes.
void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

}  // namespace

class StateTable : public ::testing::TestWithParam<Row> {};

TEST_P(StateTable, TriggerInStatus) {
  const Row& row = GetParam();
  // Cleared before the client exists, because the arrival functions wait for counts that start
  // from zero.
  Recorder::Get().Clear();
  World w;
  row.arrive(w);
  // A failed ASSERT leaves only the arrival function, so the test has to stop here itself or the
  // trigger would run in the wrong status.
  if (HasFatalFailure()) return;
  // Drops the events and results of the arrival, so the row lists only what the trigger causes.
  Recorder::Get().Clear();
  EXPECT_EQ(row.trigger(w), row.want_return);
  EXPECT_TRUE(Recorder::Get().WaitFor(
      [&] { return Recorder::Get().EventCodes().size() >= row.want_events.size(); }, 10s));
  EXPECT_TRUE(Recorder::Get().WaitForResults(row.want_codes.size(), 10s));
  EXPECT_TRUE(w.client.WaitStatus(row.want_status, 5s))
      << "status " << w.client.status();
  // The waits above ask for at least the wanted number and pass at once for empty lists; this
  // pause is what lets an unwanted event or callback be caught.
  std::this_thread::sleep_for(300ms);  // nothing further arrives
  std::vector<int> events = Recorder::Get().EventCodes();
  if (!row.only_these_events && events.size() > row.want_events.size()) {
    events.resize(row.want_events.size());
  }
  EXPECT_EQ(events, row.want_events);
  std::vector<int> codes;
  for (const auto& r : Recorder::Get().Results()) codes.push_back(r.code);
  EXPECT_EQ(codes, row.want_codes);
}

// The digit in a name is the starting status: 0 no login, 1 logging in, 2 logged in, 3 logging
// out, 4 failed, 5 logging in again. Error_in_2 expects 9, 4, 5: the loss, the start of the
// re-login and its success, with no callback because the first login has already reported. Names
// become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    NetworkManager, StateTable,
    ::testing::Values(
        Row{"Login_in_0", InNo, DoLogin, 0, LOGIN_STATUS_SUCCESS, {1, 2}, true, {0}},
        Row{"Login_in_1", InLogining, DoLogin, TRANSPORT_ERR_LOGINING, LOGIN_STATUS_LOGINING, {}, true, {}},
        Row{"Login_in_2", InSuccess, DoLogin, 0, LOGIN_STATUS_SUCCESS, {}, true, {0}},
        Row{"Login_in_3", InLogouting, DoLogin, 0, LOGIN_STATUS_SUCCESS, {1, 2}, true, {0}},
        Row{"Login_in_4", InFailed, DoLogin, 0, LOGIN_STATUS_FAILED, {1, 3}, true, {403}},
        Row{"Login_in_5", InRelogining, DoLogin, TRANSPORT_ERR_LOGINING, LOGIN_STATUS_RELOGINING, {}, true, {}},
        Row{"Logout_in_0", InNo, DoLogout, TRANSPORT_ERR_NOT_LOGIN, LOGIN_STATUS_NO, {}, true, {}},
        // The abandoned login is reported to its own callback.
        Row{"Logout_in_1", InLogining, DoLogout, TRANSPORT_ERR_NOT_LOGIN, LOGIN_STATUS_NO, {}, true,
            {TRANSPORT_ERR_NOT_LOGIN}},
        Row{"Logout_in_2", InSuccess, DoLogout, 0, LOGIN_STATUS_NO, {}, true, {0}},
        Row{"Logout_in_4", InFailed, DoLogout, TRANSPORT_ERR_NOT_LOGIN, LOGIN_STATUS_NO, {}, true, {}},
        Row{"Logout_in_5", InRelogining, DoLogout, TRANSPORT_ERR_NOT_LOGIN, LOGIN_STATUS_NO, {}, true, {}},
        Row{"Error_in_0", InNo, DoNetworkError, 0, LOGIN_STATUS_NO, {}, true, {}},
        Row{"Error_in_1", InLogining, DoNetworkError, 0, LOGIN_STATUS_FAILED, {3}, true,
            {TRANSPORT_ERR_CONNECT}},
        Row{"Error_in_2", InSuccess, DoNetworkError, 0, LOGIN_STATUS_SUCCESS, {9, 4, 5}, true, {}},
        // A logout cut off by a lost connection ends at once.
        Row{"Error_in_3", InLogouting, DoNetworkError, 0, LOGIN_STATUS_FAILED, {3}, true,
            {TRANSPORT_ERR_CONNECT}},
        Row{"Error_in_4", InFailed, DoNetworkError, 0, LOGIN_STATUS_FAILED, {3}, true, {}},
        Row{"Error_in_5", InRelogining, DoNetworkError, 0, LOGIN_STATUS_RELOGINING, {}, true, {}}),
    [](const ::testing::TestParamInfo<Row>& info) { return std::string(info.param.name); });
