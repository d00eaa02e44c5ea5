#include "utils/json_helper.h"

#include <memory>
#include <sstream>

namespace qv_framework {

std::string JsonToString(const Json::Value& value) {
  Json::StreamWriterBuilder builder;
  builder["indentation"] = "";
  builder["emitUTF8"] = true;
  std::unique_ptr<Json::StreamWriter> writer(builder.newStreamWriter());
  std::ostringstream out;
  writer->write(value, &out);
  return out.str();
}

bool StringToJson(const std::string& text, Json::Value* root, std::string* errs) {
  if (root == nullptr) return false;
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  std::string messages;
  const bool ok = reader->parse(text.data(), text.data() + text.size(), root, &messages);
  if (errs != nullptr) *errs = messages;
  return ok;
}

}  // namespace qv_framework
