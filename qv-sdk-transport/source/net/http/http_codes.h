// Completion codes and statuses of the asynchronous HTTP engine.
#pragma once

namespace libevent_http {

constexpr int kHttpOk = 0;                     // an attempt got HTTP status 200
constexpr int kHttpErrUriParse = 1001;         // the URL does not parse
constexpr int kHttpErrUriScheme = 1002;        // no scheme, or not http/https
constexpr int kHttpErrUriHost = 1003;          // no host
constexpr int kHttpErrConnection = 1004;       // HTTP connection not created
constexpr int kHttpErrBufferevent = 1005;      // socket or TLS bufferevent not created
constexpr int kHttpErrRequestNew = 1006;       // libevent request not created
constexpr int kHttpErrMakeRequest = 1007;      // libevent refused to make the request
constexpr int kHttpErrInvalidHeader = 1008;    // a header name or value holds CR or LF; nothing sent
constexpr int kHttpErrTimeout = 408;           // overall time-out, cancel or engine stop

// Statuses an attempt can carry besides HTTP statuses.
constexpr int kHttpStatusOk = 200;
constexpr int kHttpStatusTimeout = 408;
constexpr int kHttpStatusBadGateway = 502;
constexpr int kHttpStatusBadRequest = 400;
constexpr int kHttpStatusTooLarge = 413;

// libevent's evhttp_request_error as a status.
int StatusFromRequestError(int error);

}  // namespace libevent_http
