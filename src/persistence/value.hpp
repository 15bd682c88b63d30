// A value bound to a statement parameter or carried by an update of chosen fields.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace folio::persistence {

using TimePoint = std::chrono::system_clock::time_point;

enum class ValueType { kInt, kText, kBool, kTime };

class Value {
 public:
  // A NULL of the given type (PostgreSQL needs the type of every parameter).
  static Value Null(ValueType type) { return Value(Storage(NullOf{type})); }
  static Value Nullable(const std::optional<TimePoint>& t) {
    return t ? Value(*t) : Null(ValueType::kTime);
  }

  Value(bool v) : v_(v) {}  // NOLINT: implicit by design, like the other alternatives
  // Unsigned values keep their bit pattern: the engines store signed 64-bit integers.
  template <std::integral I>
  requires(!std::same_as<I, bool>) Value(I v) : v_(static_cast<std::int64_t>(v)) {}  // NOLINT
  Value(const char* v) : v_(std::string(v)) {}                                       // NOLINT
  Value(std::string v) : v_(std::move(v)) {}                                         // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}                                  // NOLINT
  Value(TimePoint v) : v_(v) {}                                                      // NOLINT

  ValueType type() const;
  bool is_null() const { return std::holds_alternative<NullOf>(v_); }
  std::int64_t as_int() const { return std::get<std::int64_t>(v_); }
  const std::string& as_text() const { return std::get<std::string>(v_); }
  bool as_bool() const { return std::get<bool>(v_); }
  TimePoint as_time() const { return std::get<TimePoint>(v_); }

  bool operator==(const Value&) const = default;

 private:
  struct NullOf {
    ValueType type;
    bool operator==(const NullOf&) const = default;
  };
  using Storage = std::variant<NullOf, std::int64_t, std::string, bool, TimePoint>;
  explicit Value(Storage s) : v_(std::move(s)) {}

  Storage v_;
};

}  // namespace folio::persistence
