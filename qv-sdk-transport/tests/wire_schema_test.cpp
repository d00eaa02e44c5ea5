// The generated messages of the comm and auth packages against bytes written
// by hand from the protocol's field numbers and types, one field at a time,
// in both directions: what the client writes, and what it reads from a peer.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "Login.pb.h"
#include "LoginResp.pb.h"
#include "Logout.pb.h"
#include "MsgData.pb.h"
#include "MsgLite.pb.h"
#include "hand_wire.h"

namespace {

using hand_wire::AsVarint;
using hand_wire::Hex;
using hand_wire::Len;
using hand_wire::Num;
using hand_wire::Packed;

template <typename M>
struct FieldCase {
  const char* name;
  std::function<void(M&)> set;          // sets this one field
  std::function<bool(const M&)> holds;  // the field reads back the value set
  std::string bytes;                    // the field on the wire
};

template <typename M>
void CheckEveryField(const std::vector<FieldCase<M>>& cases) {
  for (const FieldCase<M>& c : cases) {
    SCOPED_TRACE(c.name);
    M written;
    c.set(written);
    EXPECT_EQ(Hex(written.SerializeAsString()), Hex(c.bytes));
    M read;
    ASSERT_TRUE(read.ParseFromString(c.bytes));
    EXPECT_TRUE(c.holds(read));
    // Nothing but that field was read from the bytes.
    EXPECT_EQ(Hex(read.SerializeAsString()), Hex(c.bytes));
  }
}

}  // namespace

TEST(WireSchema, CommHeaderFields) {
  using H = comm::Header;
  CheckEveryField<H>({
      {"1 msgType", [](H& m) { m.set_msgtype(300); }, [](const H& m) { return m.msgtype() == 300; },
       Num(1, 300)},
      {"2 serialNumber", [](H& m) { m.set_serialnumber(70000); },
       [](const H& m) { return m.serialnumber() == 70000; }, Num(2, 70000)},
      {"3 protoBackExp", [](H& m) { m.set_protobackexp("back"); },
       [](const H& m) { return m.protobackexp() == "back"; }, Len(3, "back")},
      {"4 reason", [](H& m) { m.set_reason(201); }, [](const H& m) { return m.reason() == 201; },
       Num(4, 201)},
      {"5", [](H& m) { m.set_field5(5); }, [](const H& m) { return m.field5() == 5; }, Num(5, 5)},
      {"6 protoToken", [](H& m) { m.set_prototoken("tok"); },
       [](const H& m) { return m.prototoken() == "tok"; }, Len(6, "tok")},
      {"7 protoRouter", [](H& m) { m.set_protorouter("router"); },
       [](const H& m) { return m.protorouter() == "router"; }, Len(7, "router")},
      {"8 protoDestId", [](H& m) { m.set_protodestid("dest"); },
       [](const H& m) { return m.protodestid() == "dest"; }, Len(8, "dest")},
      {"9 protoSrcId", [](H& m) { m.set_protosrcid("src"); },
       [](const H& m) { return m.protosrcid() == "src"; }, Len(9, "src")},
      {"10 64-bit", [](H& m) { m.set_field10(-2); }, [](const H& m) { return m.field10() == -2; },
       Num(10, AsVarint(-2))},
      {"11 traceId", [](H& m) { m.set_traceid("TRACE"); },
       [](const H& m) { return m.traceid() == "TRACE"; }, Len(11, "TRACE")},
      {"12 compressed", [](H& m) { m.set_compressed(1); },
       [](const H& m) { return m.compressed() == 1; }, Num(12, 1)},
  });
}

TEST(WireSchema, CommBodyFields) {
  using B = comm::Body;
  const std::string binary("\x00\xff\x01", 3);
  CheckEveryField<B>({
      {"1 subType", [](B& m) { m.set_subtype(3); }, [](const B& m) { return m.subtype() == 3; },
       Num(1, 3)},
      {"2 data", [&](B& m) { m.set_data(binary); }, [&](const B& m) { return m.data() == binary; },
       Len(2, binary)},
      {"3 extValue", [](B& m) { m.set_extvalue(-1); },
       [](const B& m) { return m.extvalue() == -1; }, Num(3, AsVarint(-1))},
      {"4 repeated 64-bit, packed",
       [](B& m) {
         m.add_field4(1);
         m.add_field4(300);
         m.add_field4(-1);
       },
       [](const B& m) {
         return m.field4_size() == 3 && m.field4(0) == 1 && m.field4(1) == 300 &&
                m.field4(2) == -1;
       },
       Packed(4, {1, 300, AsVarint(-1)})},
      {"5 appId", [](B& m) { m.set_appid("app"); }, [](const B& m) { return m.appid() == "app"; },
       Len(5, "app")},
      {"6 targetIds", [](B& m) { m.set_targetids("t1,t2"); },
       [](const B& m) { return m.targetids() == "t1,t2"; }, Len(6, "t1,t2")},
      {"7", [](B& m) { m.set_field7(9); }, [](const B& m) { return m.field7() == 9; }, Num(7, 9)},
      {"8 receivers",
       [](B& m) {
         m.add_receivers("a");
         m.add_receivers("bb");
       },
       [](const B& m) {
         return m.receivers_size() == 2 && m.receivers(0) == "a" && m.receivers(1) == "bb";
       },
       Len(8, "a") + Len(8, "bb")},
  });
  // Field 4 is read in its unpacked form as well.
  comm::Body unpacked;
  ASSERT_TRUE(unpacked.ParseFromString(Num(4, 7) + Num(4, 8)));
  ASSERT_EQ(unpacked.field4_size(), 2);
  EXPECT_EQ(unpacked.field4(0), 7);
  EXPECT_EQ(unpacked.field4(1), 8);
}

TEST(WireSchema, CommMsgLiteFields) {
  using M = comm::MsgLite;
  CheckEveryField<M>({
      {"1 header", [](M& m) { m.mutable_header()->set_msgtype(7); },
       [](const M& m) { return m.has_header() && m.header().msgtype() == 7 && !m.has_body(); },
       Len(1, Num(1, 7))},
      {"2 body", [](M& m) { m.mutable_body()->set_subtype(8); },
       [](const M& m) { return m.has_body() && m.body().subtype() == 8 && !m.has_header(); },
       Len(2, Num(1, 8))},
      {"2 body, empty", [](M& m) { m.mutable_body(); },
       [](const M& m) { return m.has_body() && m.body().subtype() == 0; }, Len(2, "")},
  });
}

TEST(WireSchema, CommMsgDataInnerFields) {
  using D = comm::MsgDataInner;
  CheckEveryField<D>({
      {"1 subType", [](D& m) { m.set_subtype(4); }, [](const D& m) { return m.subtype() == 4; },
       Num(1, 4)},
      {"2 data", [](D& m) { m.set_data("dd"); }, [](const D& m) { return m.data() == "dd"; },
       Len(2, "dd")},
      {"3 extValue", [](D& m) { m.set_extvalue(-3); },
       [](const D& m) { return m.extvalue() == -3; }, Num(3, AsVarint(-3))},
      {"4 repeated 64-bit, packed",
       [](D& m) {
         m.add_field4(2);
         m.add_field4(129);
       },
       [](const D& m) { return m.field4_size() == 2 && m.field4(0) == 2 && m.field4(1) == 129; },
       Packed(4, {2, 129})},
      {"5 appId", [](D& m) { m.set_appid("ap"); }, [](const D& m) { return m.appid() == "ap"; },
       Len(5, "ap")},
      {"6 targetIds", [](D& m) { m.set_targetids("tg"); },
       [](const D& m) { return m.targetids() == "tg"; }, Len(6, "tg")},
      {"7", [](D& m) { m.set_field7(11); }, [](const D& m) { return m.field7() == 11; },
       Num(7, 11)},
  });
}

TEST(WireSchema, CommApiRequestAndResponseFields) {
  using Q = comm::ApiRequest;
  CheckEveryField<Q>({
      {"1 url", [](Q& m) { m.set_url("/u"); }, [](const Q& m) { return m.url() == "/u"; },
       Len(1, "/u")},
      {"2 bytes", [](Q& m) { m.set_field2("b2"); }, [](const Q& m) { return m.field2() == "b2"; },
       Len(2, "b2")},
      {"3 bytes", [](Q& m) { m.set_field3("b3"); }, [](const Q& m) { return m.field3() == "b3"; },
       Len(3, "b3")},
      {"4 method", [](Q& m) { m.set_method("POST"); },
       [](const Q& m) { return m.method() == "POST"; }, Len(4, "POST")},
  });
  using R = comm::ApiResponse;
  CheckEveryField<R>({
      {"1 bytes", [](R& m) { m.set_field1("r1"); }, [](const R& m) { return m.field1() == "r1"; },
       Len(1, "r1")},
      {"2 bytes", [](R& m) { m.set_field2("r2"); }, [](const R& m) { return m.field2() == "r2"; },
       Len(2, "r2")},
  });
}

TEST(WireSchema, AuthLoginInnerFields) {
  using L = auth::LoginInner;
  CheckEveryField<L>({
      {"1 authType", [](L& m) { m.set_authtype(2); }, [](const L& m) { return m.authtype() == 2; },
       Num(1, 2)},
      {"2 appKey", [](L& m) { m.set_appkey("app"); }, [](const L& m) { return m.appkey() == "app"; },
       Len(2, "app")},
      {"3 sig", [](L& m) { m.set_sig("sig"); }, [](const L& m) { return m.sig() == "sig"; },
       Len(3, "sig")},
      {"4 64-bit", [](L& m) { m.set_field4(44); }, [](const L& m) { return m.field4() == 44; },
       Num(4, 44)},
      {"5 userName", [](L& m) { m.set_username("user"); },
       [](const L& m) { return m.username() == "user"; }, Len(5, "user")},
      {"6 sdkVersion", [](L& m) { m.set_sdkversion("1.2"); },
       [](const L& m) { return m.sdkversion() == "1.2"; }, Len(6, "1.2")},
      {"7 loginMode", [](L& m) { m.set_loginmode(3); },
       [](const L& m) { return m.loginmode() == 3; }, Num(7, 3)},
      {"8 networkType", [](L& m) { m.set_networktype(6); },
       [](const L& m) { return m.networktype() == 6; }, Num(8, 6)},
      {"9 imei", [](L& m) { m.set_imei("imei"); }, [](const L& m) { return m.imei() == "imei"; },
       Len(9, "imei")},
      {"10 deviceType", [](L& m) { m.set_devicetype(8); },
       [](const L& m) { return m.devicetype() == 8; }, Num(10, 8)},
      {"11 subDevice", [](L& m) { m.set_subdevice("sub"); },
       [](const L& m) { return m.subdevice() == "sub"; }, Len(11, "sub")},
      {"12 timestamp", [](L& m) { m.set_timestamp("20240611181946"); },
       [](const L& m) { return m.timestamp() == "20240611181946"; }, Len(12, "20240611181946")},
      {"13 token", [](L& m) { m.set_token("tok"); }, [](const L& m) { return m.token() == "tok"; },
       Len(13, "tok")},
      {"14 accType", [](L& m) { m.set_acctype("acc"); },
       [](const L& m) { return m.acctype() == "acc"; }, Len(14, "acc")},
      {"15 uId", [](L& m) { m.set_uid("uid"); }, [](const L& m) { return m.uid() == "uid"; },
       Len(15, "uid")},
      {"16 deviceId", [](L& m) { m.set_deviceid("no"); },
       [](const L& m) { return m.deviceid() == "no"; }, "\x82\x01\x02no"},
  });
}

TEST(WireSchema, AuthLoginRespInnerFields) {
  using R = auth::LoginRespInner;
  CheckEveryField<R>({
      {"1 64-bit", [](R& m) { m.set_field1(-5); }, [](const R& m) { return m.field1() == -5; },
       Num(1, AsVarint(-5))},
      {"2 64-bit", [](R& m) { m.set_field2(6); }, [](const R& m) { return m.field2() == 6; },
       Num(2, 6)},
      {"3 token", [](R& m) { m.set_token("T"); }, [](const R& m) { return m.token() == "T"; },
       Len(3, "T")},
      {"4 reConnIntervalMs", [](R& m) { m.set_reconnintervalms(40); },
       [](const R& m) { return m.reconnintervalms() == 40; }, Num(4, 40)},
      {"5 reConnMaxCount", [](R& m) { m.set_reconnmaxcount(50); },
       [](const R& m) { return m.reconnmaxcount() == 50; }, Num(5, 50)},
      {"6 reConnTimeoutMs", [](R& m) { m.set_reconntimeoutms(60); },
       [](const R& m) { return m.reconntimeoutms() == 60; }, Num(6, 60)},
      {"7 hbIntervalMs", [](R& m) { m.set_hbintervalms(70); },
       [](const R& m) { return m.hbintervalms() == 70; }, Num(7, 70)},
      {"8 hbTimeoutMs", [](R& m) { m.set_hbtimeoutms(80); },
       [](const R& m) { return m.hbtimeoutms() == 80; }, Num(8, 80)},
      {"9 hbRangeTimeoutMs", [](R& m) { m.set_hbrangetimeoutms(20000); },
       [](const R& m) { return m.hbrangetimeoutms() == 20000; }, Num(9, 20000)},
      {"10 hbRangeIntervalMs", [](R& m) { m.set_hbrangeintervalms(5000); },
       [](const R& m) { return m.hbrangeintervalms() == 5000; }, Num(10, 5000)},
      {"11 reConnMaxRangeTimeMs", [](R& m) { m.set_reconnmaxrangetimems(110); },
       [](const R& m) { return m.reconnmaxrangetimems() == 110; }, Num(11, 110)},
  });
}

TEST(WireSchema, AuthLogoutInnerFields) {
  using O = auth::LogoutInner;
  CheckEveryField<O>({
      {"1 deviceNo", [](O& m) { m.set_deviceno("d"); }, [](const O& m) { return m.deviceno() == "d"; },
       Len(1, "d")},
  });
  // The logout request sets nothing: its frame form is the single byte 00.
  EXPECT_EQ(auth::LogoutInner().SerializeAsString(), "");
}
