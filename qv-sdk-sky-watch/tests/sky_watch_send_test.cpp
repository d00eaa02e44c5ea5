// What SendData takes and refuses, and what it fixes in a record when it
// runs: the texts it accepts as one JSON document, the main types each path
// can carry, records too large for a frame, and the module header a record
// keeps.
#include "sky_watch_fixture.h"

using namespace sw_test;
using SkyWatchSend = SkyWatchTest;

// A text of more than one document (or with words after one) is refused as
// a whole, so that nothing of it is silently left out; blanks and comments
// after the document are no second document.
TEST_F(SkyWatchSend, OnlyATextOfExactlyOneDocumentIsARecord) {
  stats->SetModuleHeaderParams(7, kHeader);
  struct Case {
    const char* data;
    int expected;
  } cases[] = {
      {R"({"i":13}{"i":14})", qv_sky_watch::STATS_ERR_JSON},
      {R"({"i":12} xyz)", qv_sky_watch::STATS_ERR_JSON},
      {R"([1],[2])", qv_sky_watch::STATS_ERR_JSON},
      {"1 2", qv_sky_watch::STATS_ERR_JSON},
      {"{\"i\":15}  \n\t\r\n", 0},
      {"{\"i\":16} // the last one", 0},
  };
  uint32_t queued = 0;
  for (const auto& c : cases) {
    for (bool http : {false, true}) {
      EXPECT_EQ(stats->SendData(7, 0, c.data, http), c.expected) << c.data << " https:" << http;
      queued += c.expected == 0;
    }
  }
  EXPECT_EQ(stats->QueuedCount() + stats->HttpQueuedCount(), queued);
}
