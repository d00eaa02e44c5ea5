// A fault run of the statistics library's transport path: records stream in
// at the library's pace while the access server, a child process, is killed
// with SIGKILL and started again on the same port, its answers late. The
// server writes every frame it receives to a file that outlives the kills;
// the run sets that against the confirmations the library saw and says
// what was lost and what was delivered more than once. The kill test runs it
// short; bench/skywatch/kill_run.sh runs it in full.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>

#include "LumoraSkyWatchImp.h"

namespace sw_kill {

struct KillRunOptions {
  std::string server_program;  // path of qv-access-server
  std::string work_dir;        // the servers' record file goes here
  int kills = 20;
  int records = 300;
  int reply_delay_ms = 250;
  // One record is handed to SendData this often; the library itself sends
  // one per 50 ms pass.
  std::chrono::milliseconds record_interval{60};
  // After the last record and the last kill, how long every record may take
  // to be confirmed.
  std::chrono::milliseconds drain_timeout{std::chrono::minutes(2)};
  // This process keeps the port's listening socket and hands it to every
  // server it starts, so a client's reconnect lands in its queue at once
  // and waits there for the next server; false closes the port with each
  // killed server (connects are refused until the next one listens).
  bool keep_port = true;
  bool progress = false;  // one line per kill on standard output
};

struct KillRunFigures {
  int kills = 0;
  int records = 0;       // records SendData accepted
  size_t confirmed = 0;  // distinct records the library saw confirmed
  size_t received = 0;   // distinct records the servers received
  size_t lost = 0;       // accepted, but not both received and confirmed
  // Records a server received more than once, every time before the library
  // had their confirmation (at least once, as designed).
  size_t twice_before_confirmation = 0;
  // Records a server received again after the library had their confirmation.
  size_t again_after_confirmation = 0;
  double seconds = 0;
  std::string failure;  // empty when the run went through
};

// Logs main type 7 in on `stats` (a fresh instance), runs, logs it out.
KillRunFigures RunKillRun(qv_sky_watch::LumoraSkyWatchImp* stats, const KillRunOptions& options);

// One line: kills, records, lost, the two duplicate counts, seconds.
std::string Describe(const KillRunFigures& figures);

}  // namespace sw_kill
