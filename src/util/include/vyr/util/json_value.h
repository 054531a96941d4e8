// JsonValue: any JSON value, for records that carry what they do not declare.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <map>
#include <memory>
#include <string>

namespace vyr::json {

// Any JSON value, held by value (deep copies). Objects nested inside keep their keys in
// ascending byte order. Include <nlohmann/json.hpp> to look inside with get().
class JsonValue {
 public:
  JsonValue();                         // null
  JsonValue(const nlohmann::json& v);  // NOLINT: implicit on purpose
  JsonValue(nlohmann::json&& v);       // NOLINT
  JsonValue(const JsonValue& other);
  JsonValue(JsonValue&& other) noexcept;
  JsonValue& operator=(const JsonValue& other);
  JsonValue& operator=(JsonValue&& other) noexcept;
  ~JsonValue();

  const nlohmann::json& get() const { return *v_; }
  nlohmann::json& get() { return *v_; }

  // Compact JSON text of the value (keys in ascending byte order).
  std::string dump() const;

  friend bool operator==(const JsonValue& a, const JsonValue& b);

 private:
  std::unique_ptr<nlohmann::json> v_;  // never null
};

// Keys a record does not declare, carried with their values (a repeated key keeps its last one).
using JsonMap = std::map<std::string, JsonValue>;

}  // namespace vyr::json
