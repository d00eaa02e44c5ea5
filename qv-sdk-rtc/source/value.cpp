/*
 * Builds tagged values for passing data to and from the engine. The factories start from a default
 * Value, set its kind and fill the member that goes with it, so readers must check kind first.
 * Records keep names and items as parallel vectors, which Add extends together and Field searches.
 */
#include <utility>

#include "engine_control.h"

namespace qv_engine_control {

Value Value::Null() { return Value(); }

Value Value::Bool(bool v) {
  Value out;
  out.kind = Kind::Bool;
  out.boolean = v;
  return out;
}

Value Value::Int(int64_t v) {
  Value out;
  out.kind = Kind::Int;
  out.integer = v;
  return out;
}

Value Value::UInt(uint64_t v) {
  Value out;
  out.kind = Kind::UInt;
  out.unsigned_integer = v;
  return out;
}

Value Value::Float(double v) {
  Value out;
  out.kind = Kind::Float;
  out.number = v;
  return out;
}

Value Value::Text(std::string v) {
  Value out;
  out.kind = Kind::Text;
  out.text = std::move(v);
  return out;
}

Value Value::Text(const char* v) {
  // Building a std::string from a null pointer is undefined, so null becomes a Null value instead.
  if (v == nullptr) return Null();
  return Text(std::string(v));
}

Value Value::Pointer(const void* p) {
  if (p == nullptr) return Null();
  Value out;
  out.kind = Kind::Pointer;
  // Shares unsigned_integer with UInt; only kind tells them apart.
  out.unsigned_integer = reinterpret_cast<uintptr_t>(p);
  return out;
}

Value Value::List(std::vector<Value> items) {
  Value out;
  out.kind = Kind::List;
  out.items = std::move(items);
  return out;
}

Value Value::Record() {
  Value out;
  out.kind = Kind::Record;
  return out;
}

Value& Value::Add(std::string name, Value v) {
  names.push_back(std::move(name));
  items.push_back(std::move(v));
  return *this;
}

const Value* Value::Field(const std::string& name) const {
  if (kind != Kind::Record) return nullptr;
  for (size_t i = 0; i < names.size() && i < items.size(); ++i) {
    // The first match wins when a name repeats. A later Add can invalidate this pointer.
    if (names[i] == name) return &items[i];
  }
  return nullptr;
}

}  // namespace qv_engine_control
