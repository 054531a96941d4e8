// Declarative record schemas over the reader and the writer, and whole-text parse and write.
//
// Typical use:
//
//   struct Item { std::string id; std::optional<std::string> note; uint64_t size = 0; };
//   const json::Schema<Item>& json_schema(const Item*) {   // found by argument lookup
//     static const json::Schema<Item> s("Item", {json::required("id", &Item::id),
//                                                json::field("note", &Item::note),
//                                                json::field("size", &Item::size)});
//     return s;
//   }
//   Result<Item> item = json::parse<Item>(text);
//   std::string out = json::to_pretty(*item);
//
// Value types understood by read_value/write_value: std::string, bool, the integer types
// (unsigned ones refuse negative numbers), double, std::optional<T> (null or missing = absent),
// std::vector<T> ("a sequence"), std::map / std::unordered_map from std::string to T ("a map";
// a later key replaces an earlier one; written in the map's iteration order), JsonValue (any JSON),
// records with a json_schema() overload, and types with json_read(Reader&, T&) /
// json_write(Writer&, const T&) overloads of their own.
//
// Thread safety: a Reader or Writer is used by one thread at a time; a Schema is immutable once
// built and may be shared by all threads.
#pragma once

#include <nlohmann/json_fwd.hpp>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "vyr/util/json_reader.h"
#include "vyr/util/json_value.h"
#include "vyr/util/json_writer.h"
#include "vyr/util/result.h"

namespace vyr::json {

template <class T>
class Schema;

// ---- value dispatch --------------------------------------------------------------------------

template <class T>
concept HasSchema = requires(const T* p) {
  {json_schema(p)};
};

template <class T>
concept HasCustomJson = requires(Reader& r, T& v, Writer& w, const T& cv) {
  { json_read(r, v) } -> std::same_as<Status>;
  {json_write(w, cv)};
};

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class U, class A>
struct IsVector<std::vector<U, A>> : std::true_type {};
template <class T>
struct IsStringMap : std::false_type {};
template <class U, class C, class A>
struct IsStringMap<std::map<std::string, U, C, A>> : std::true_type {};
template <class U, class H, class E, class A>
struct IsStringMap<std::unordered_map<std::string, U, H, E, A>> : std::true_type {};

template <class T>
constexpr std::string_view integer_name() {
  if constexpr (std::is_unsigned_v<T>) {
    if constexpr (sizeof(T) == 1)
      return "u8";
    else if constexpr (sizeof(T) == 2)
      return "u16";
    else if constexpr (sizeof(T) == 4)
      return "u32";
    else
      return "u64";
  } else {
    if constexpr (sizeof(T) == 1)
      return "i8";
    else if constexpr (sizeof(T) == 2)
      return "i16";
    else if constexpr (sizeof(T) == 4)
      return "i32";
    else
      return "i64";
  }
}

// Reads one value of type T at the reader's position.
template <class T>
Status read_value(Reader& r, T& v) {
  if constexpr (HasCustomJson<T>) {
    return json_read(r, v);
  } else if constexpr (HasSchema<T>) {
    return json_schema(static_cast<const T*>(nullptr)).read(r, &v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return r.read_string(&v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return r.read_bool(&v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    uint64_t x = 0;
    VYR_TRY_STATUS(r.read_unsigned(&x, std::numeric_limits<T>::max(), integer_name<T>()));
    v = static_cast<T>(x);
    return {};
  } else if constexpr (std::is_integral_v<T>) {
    int64_t x = 0;
    VYR_TRY_STATUS(r.read_signed(&x, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(),
                                 integer_name<T>()));
    v = static_cast<T>(x);
    return {};
  } else if constexpr (std::is_same_v<T, double>) {
    return r.read_double(&v);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    return r.read_any(&v);
  } else if constexpr (IsOptional<T>::value) {
    auto is_null = r.take_null();
    if (!is_null.ok()) return std::move(is_null).take_error();
    if (*is_null) {
      v.reset();
      return {};
    }
    typename T::value_type inner{};
    VYR_TRY_STATUS(read_value(r, inner));
    v = std::move(inner);
    return {};
  } else if constexpr (IsVector<T>::value) {
    v.clear();
    VYR_TRY_STATUS(r.begin_array("a sequence"));
    for (;;) {
      auto more = r.next_element();
      if (!more.ok()) return std::move(more).take_error();
      if (!*more) break;
      typename T::value_type item{};
      VYR_TRY_STATUS(read_value(r, item));
      v.push_back(std::move(item));
    }
    return r.end_array();
  } else if constexpr (IsStringMap<T>::value) {
    v.clear();
    VYR_TRY_STATUS(r.begin_object("a map"));
    std::string key;
    for (;;) {
      auto more = r.next_key(&key);
      if (!more.ok()) return std::move(more).take_error();
      if (!*more) break;
      VYR_TRY_STATUS(r.colon());
      typename T::mapped_type item{};
      VYR_TRY_STATUS(read_value(r, item));
      v.insert_or_assign(key, std::move(item));  // a later key replaces an earlier one
    }
    return r.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no JSON reader for this type");
  }
}

// Writes one value of type T.
template <class T>
void write_value(Writer& w, const T& v) {
  if constexpr (HasCustomJson<T>) {
    json_write(w, v);
  } else if constexpr (HasSchema<T>) {
    json_schema(static_cast<const T*>(nullptr)).write(w, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.string(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    w.unsigned_int(v);
  } else if constexpr (std::is_integral_v<T>) {
    w.signed_int(v);
  } else if constexpr (std::is_same_v<T, double>) {
    w.floating(v);
  } else if constexpr (std::is_same_v<T, JsonValue>) {
    w.any(v);
  } else if constexpr (IsOptional<T>::value) {
    if (v) {
      write_value(w, *v);
    } else {
      w.null();
    }
  } else if constexpr (IsVector<T>::value) {
    w.begin_array();
    for (const auto& item : v) write_value(w, item);
    w.end_array();
  } else if constexpr (IsStringMap<T>::value) {
    w.begin_object();
    for (const auto& [k, item] : v) {
      w.key(k);
      write_value(w, item);
    }
    w.end_object();
  } else {
    static_assert(sizeof(T) == 0, "no JSON writer for this type");
  }
}

// ---- records ---------------------------------------------------------------------------------

// One declared field of record T. Made with field(), required() or field_or() below.
template <class T>
class Field {
 public:
  using ReadFn = std::function<Status(Reader&, T&)>;
  using WriteFn = std::function<void(Writer&, const T&)>;
  using MissingFn = std::function<void(T&)>;
  using AbsentFn = std::function<bool(const T&)>;

  Field(std::string key, ReadFn read, WriteFn write)
      : key_(std::move(key)), read_(std::move(read)), write_(std::move(write)) {}

  // A missing key fails the record with "missing field `key`".
  Field& required() {
    required_ = true;
    return *this;
  }
  // The writer leaves the key out while the (optional) value is absent instead of writing null.
  Field& omit_if_absent(AbsentFn absent) {
    absent_ = std::move(absent);
    return *this;
  }
  // Run when the key is missing (the record otherwise keeps its default-constructed value).
  Field& on_missing(MissingFn fn) {
    missing_ = std::move(fn);
    return *this;
  }
  // The reader accepts the key but the writer never writes it (read for migration only).
  Field& read_only() {
    read_only_ = true;
    return *this;
  }

  const std::string& key() const { return key_; }
  bool is_required() const { return required_; }
  bool is_read_only() const { return read_only_; }
  Status read(Reader& r, T& obj) const { return read_(r, obj); }
  void write(Writer& w, const T& obj) const { write_(w, obj); }
  bool absent(const T& obj) const { return absent_ && absent_(obj); }
  void missing(T& obj) const {
    if (missing_) missing_(obj);
  }

 private:
  std::string key_;
  ReadFn read_;
  WriteFn write_;
  MissingFn missing_;
  AbsentFn absent_;
  bool required_ = false;
  bool read_only_ = false;
};

// A field whose missing key leaves the record's default value (std::optional: absent).
template <class T, class M>
Field<T> field(std::string key, M T::*member) {
  Field<T> f(
      std::move(key), [member](Reader& r, T& obj) { return read_value(r, obj.*member); },
      [member](Writer& w, const T& obj) { write_value(w, obj.*member); });
  if constexpr (IsOptional<M>::value) {
    // Nothing more: null and a missing key both mean absent.
  }
  return f;
}

// A field that must be present.
template <class T, class M>
Field<T> required(std::string key, M T::*member) {
  Field<T> f = field(std::move(key), member);
  f.required();
  return f;
}

// A field that takes `if_missing` when its key is missing.
template <class T, class M, class D>
Field<T> field_or(std::string key, M T::*member, D if_missing) {
  Field<T> f = field(std::move(key), member);
  f.on_missing([member, value = M(std::move(if_missing))](T& obj) { obj.*member = value; });
  return f;
}

// An optional field the writer leaves out while it is absent.
template <class T, class M>
Field<T> field_omit_absent(std::string key, std::optional<M> T::*member) {
  Field<T> f = field(std::move(key), member);
  f.omit_if_absent([member](const T& obj) { return !(obj.*member).has_value(); });
  return f;
}

// The declared shape of record T: its name (errors say "struct <name>"), its fields in
// declaration order (which is also the written key order), whether the positional array form is
// accepted, and whether unknown keys are skipped (default) or carried.
template <class T>
class Schema {
 public:
  Schema(std::string name, std::vector<Field<T>> fields)
      : name_(std::move(name)), expected_("struct " + name_), fields_(std::move(fields)) {}

  // Accept a JSON array holding the field values in declaration order. Fewer elements fail with
  // "invalid length N, expected struct X with M elements" -- unless `missing_take_defaults` is
  // set, in which case only a missing required field fails and the others take their defaults.
  Schema& positional(bool missing_take_defaults = false) {
    positional_ = true;
    positional_defaults_ = missing_take_defaults;
    return *this;
  }
  // Carry unknown keys into `extra` (a repeated key keeps its last value); the writer writes
  // them after the declared fields.
  Schema& carry(JsonMap T::*extra) {
    extra_ = extra;
    return *this;
  }

  const std::string& name() const { return name_; }
  const std::vector<Field<T>>& fields() const { return fields_; }

  // Reads one record into *out, which starts from the caller's value (normally T{}); keys that
  // are missing leave that value or take their field's on_missing value.
  Status read(Reader& r, T* out) const {
    Next next = r.peek();
    if (next == Next::kObject) return read_object(r, out);
    if (next == Next::kArray && positional_) return read_array(r, out);
    return r.invalid_type(expected_);
  }

  void write(Writer& w, const T& v) const {
    w.begin_object();
    for (const auto& f : fields_) {
      if (f.is_read_only() || f.absent(v)) continue;
      w.key(f.key());
      f.write(w, v);
    }
    if (extra_) {
      for (const auto& [k, item] : v.*extra_) {
        w.key(k);
        w.any(item);
      }
    }
    w.end_object();
  }

 private:
  Status read_object(Reader& r, T* out) const {
    VYR_TRY_STATUS(r.begin_object(expected_));
    std::vector<bool> seen(fields_.size(), false);
    std::string key;
    for (;;) {
      auto more = r.next_key(&key);
      if (!more.ok()) return std::move(more).take_error();
      if (!*more) break;
      size_t i = 0;
      while (i < fields_.size() && fields_[i].key() != key) ++i;
      if (i < fields_.size()) {
        if (seen[i]) return r.error_here("duplicate field `" + key + "`", true);
        seen[i] = true;
        VYR_TRY_STATUS(r.colon());
        VYR_TRY_STATUS(fields_[i].read(r, *out));
      } else if (extra_) {
        VYR_TRY_STATUS(r.colon());
        JsonValue value;
        VYR_TRY_STATUS(r.read_any(&value));
        (out->*extra_).insert_or_assign(key, std::move(value));
      } else {
        VYR_TRY_STATUS(r.colon());
        VYR_TRY_STATUS(r.skip());
      }
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i] && fields_[i].is_required()) {
        // The position is the one after the closing brace, whether or not it is there.
        (void)r.end_object();
        return r.error_here("missing field `" + fields_[i].key() + "`");
      }
    }
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (!seen[i]) fields_[i].missing(*out);
    }
    return r.end_object();
  }

  Status read_array(Reader& r, T* out) const {
    VYR_TRY_STATUS(r.begin_array(expected_));
    for (size_t i = 0; i < fields_.size(); ++i) {
      auto more = r.next_element();
      if (!more.ok()) return std::move(more).take_error();
      if (!*more) {
        bool defaults = positional_defaults_;
        for (size_t k = i; k < fields_.size() && defaults; ++k)
          defaults = !fields_[k].is_required();
        if (defaults) {
          for (size_t k = i; k < fields_.size(); ++k) fields_[k].missing(*out);
          break;
        }
        (void)r.end_array();
        return r.error_here("invalid length " + std::to_string(i) + ", expected " + expected_ +
                            " with " + std::to_string(fields_.size()) +
                            (fields_.size() == 1 ? " element" : " elements"));
      }
      VYR_TRY_STATUS(fields_[i].read(r, *out));
    }
    return r.end_array();
  }

  std::string name_;
  std::string expected_;
  std::vector<Field<T>> fields_;
  bool positional_ = false;
  bool positional_defaults_ = false;
  JsonMap T::*extra_ = nullptr;
};

// ---- whole texts -----------------------------------------------------------------------------

// Reads one T from `text`, which must hold that value and nothing but white space after it.
template <class T>
Result<T> parse(std::string_view text) {
  Reader r(text);
  T v{};
  auto st = read_value(r, v);
  if (!st.ok()) return std::move(st).take_error();
  auto end = r.finish();
  if (!end.ok()) return std::move(end).take_error();
  return v;
}

// Compact JSON text of a parsed value (as the reader below sees it).
std::string value_text(const nlohmann::json& v);

// Reads one T from an already parsed value. Its duplicate keys have been collapsed by the
// parser, and errors carry no line and column.
template <class T>
Result<T> parse_value(const nlohmann::json& value) {
  std::string text = value_text(value);
  Reader r(text, /*with_positions=*/false);
  T v{};
  auto st = read_value(r, v);
  if (!st.ok()) return std::move(st).take_error();
  return v;
}

// Pretty JSON text (two-space indentation, no final line feed).
template <class T>
std::string to_pretty(const T& v) {
  Writer w(true);
  write_value(w, v);
  return w.take();
}

// Compact JSON text.
template <class T>
std::string to_compact(const T& v) {
  Writer w(false);
  write_value(w, v);
  return w.take();
}

}  // namespace vyr::json
