/*
 * Turns the library's numbers into text, and libevent's connection flags into the library's result
 * codes. The four name functions use their argument as an index into a constant table through
 * NameAt, so the order of each table must follow the numbers in the header.
 * MakeNetworkEventDescription builds on the event names to produce a JSON text. Nothing here
 * changes shared state.
 */
#include "transport_codes.h"

#include <event2/bufferevent.h>
#include <json/json.h>

#include "utils/json_helper.h"


namespace qv_transport_sdk {

// Checked at compile time, so that the header can state the flag values without including
// libevent; a libevent with other values stops the build here instead of mapping errors wrongly.
static_assert(kTcpEventReading == BEV_EVENT_READING && kTcpEventWriting == BEV_EVENT_WRITING &&
                  kTcpEventEof == BEV_EVENT_EOF && kTcpEventError == BEV_EVENT_ERROR &&
                  kTcpEventTimeout == BEV_EVENT_TIMEOUT && kTcpEventConnected == BEV_EVENT_CONNECTED,
              "TCP error values are libevent's bufferevent flags");

namespace {

const char* const kUndefined = "undefined";

template <size_t N>
std::string NameAt(const char* const (&names)[N], long index, const char* fallback) {
  // Negative values are caught before they are used as an index. With the eight login names, 7
  // gives the last one and 8 gives the fallback.
  if (index < 0 || index >= static_cast<long>(N)) return fallback;
  return names[index];
}

}  // namespace

std::string LoginStatusName(LoginStatus status) {
  static const char* const kNames[] = {
      "LOGIN_STATUS_NO",       "LOGIN_STATUS_LOGINING",       "LOGIN_STATUS_SUCCESS",
      "LOGIN_STATUS_LOGOUTING", "LOGIN_STATUS_FAILED",         "LOGIN_STATUS_RELOGINING",
      "LOGIN_STATUS_RELOGINTIMEOUT", "LOGIN_STATUS_FROCE_RECONNECT"};
  return NameAt(kNames, status, kUndefined);
}

std::string NetworkEventDesc(NetworkEvent event) {
  static const char* const kNames[] = {"not login",       "logging",
                                       "login success",   "login fail",
                                       "relogging",       "relogin success",
                                       "relogin time run out", "relogin fail",
                                       "kicked out",      "connect lost",
                                       "reconnect with cached tcp addr", "network available"};
  return NameAt(kNames, event, kUndefined);
}

std::string DeviceTypeName(int deviceType) {
  // Index 0 is "unset", which has no name of its own.
  static const char* const kNames[] = {kUndefined, "android", "ios",   "ios pad", "android pad",
                                       "pc windows", "h5 web", "pc mac", "applet"};
  return NameAt(kNames, deviceType, kUndefined);
}

std::string NetworkTypeName(int networkType) {
  static const char* const kInvalid = "Invalid";
  // Slot 0 shares the fallback text, so an unset type and an unknown one read the same.
  static const char* const kNames[] = {kInvalid, "NONE", "2G",   "3G",  "4G",
                                       "5G",     "WIFI", "OTHER", "WWAN"};
  return NameAt(kNames, networkType, kInvalid);
}

int MapTransportError(int error) {
  // Values without a case, the negative library codes among them, come back unchanged, so mapping
  // a code twice does no harm: 0x40 gives -174016, which then stays -174016.
  switch (error) {
    case kTcpEventReading:
    case kTcpEventWriting:
    case kTcpEventEof:
    case kTcpEventError:
      return TRANSPORT_ERR_CONNECT;
    case kTcpEventTimeout:
      return TRANSPORT_ERR_CONNECT_TIMEOUT;
    case kTcpEventConnected:
      return TRANSPORT_OK;
    default:
      return error;
  }
}

std::string MakeNetworkEventDescription(NetworkEvent event, const std::string& desc,
                                        const std::string& extra, const std::string& sessionId,
                                        const std::string& srcip) {
  Json::Value root(Json::objectValue);
  root["desc"] = desc;
  root["extra"] = extra;
  root["sessionId"] = sessionId;
  root["srcip"] = srcip;
  root["status"] = NetworkEventDesc(event);
  return qv_framework::JsonToString(root);  // compact, keys in ascending order
}

}  // namespace qv_transport_sdk
