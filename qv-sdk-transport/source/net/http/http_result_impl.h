/*
 * A plain holder for a request's code and body, filled through set_code and body() and read back
 * through the HttpResult interface, whose other getters return fixed empty or neutral values.
 */
#pragma once

#include <map>
#include <string>

#include "qv_http_client.h"

namespace qv_transport_sdk {

// Outcome of one request of HttpClientImpl: code and body only.
class HttpResultImpl final : public HttpResult {
 public:
  int GetCode() override { return code_; }
  const char* ReservedText2() override { return ""; }
  int ReservedNumber3() override { return -1; }
  const char* ReservedText4() override { return ""; }
  int ReservedNumber5() override { return -1; }
  const char* ReservedText6() override { return ""; }
  int GetCodeAlias() override { return code_; }
  const char* ReservedText8() override { return ""; }
  std::map<std::string, std::string> GetHeaders() override { return {}; }
  // The pointer is good only until the body is changed or this object goes; a body may hold NUL
  // bytes, so its length comes from GetBodySize.
  const char* GetBody() override { return body_.c_str(); }
  size_t GetBodySize() override { return body_.size(); }
  bool ReservedCheck12(const char*) override { return false; }
  int ReservedLookup13(const char*) override { return 0; }
  bool ReservedCheck14(const char*, const char*, int, int) override { return false; }

  void set_code(int code) { code_ = code; }
  std::string& body() { return body_; }

 private:
  int code_ = 0;
  std::string body_;
};

}  // namespace qv_transport_sdk
