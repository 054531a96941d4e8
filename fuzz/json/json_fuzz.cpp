// Feeds arbitrary bytes to the strict JSON reader the way service replies and our own files
// reach it: as a record (required and optional fields, numbers of each width, sequences, maps,
// nested records, carried unknown keys, the positional form) and as any value. A read must
// either fail with one line of text or yield a value that writes out and reads back to the same
// text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/util/json.h"

namespace {

namespace json = vyr::json;

struct Item {
  std::string id;
  std::optional<uint64_t> size;
  json::JsonMap extra;
};

const json::Schema<Item>& json_schema(const Item*) {
  static const json::Schema<Item> s = json::Schema<Item>("Item", {json::required("id", &Item::id),
                                                                  json::field("size", &Item::size)})
                                          .carry(&Item::extra);
  return s;
}

struct Pair {
  std::string name;
  uint8_t level = 0;
};

const json::Schema<Pair>& json_schema(const Pair*) {
  static const json::Schema<Pair> s =
      json::Schema<Pair>("Pair",
                         {json::required("name", &Pair::name), json::field("level", &Pair::level)})
          .positional(true);
  return s;
}

struct Reply {
  std::string kind;
  bool flag = false;
  int64_t delta = 0;
  uint32_t count = 0;
  double ratio = 0;
  std::optional<std::string> note;
  std::vector<Item> items;
  std::map<std::string, Pair> pairs;
  std::vector<json::JsonValue> any;
};

const json::Schema<Reply>& json_schema(const Reply*) {
  static const json::Schema<Reply> s(
      "Reply", {json::required("kind", &Reply::kind), json::field("flag", &Reply::flag),
                json::field("delta", &Reply::delta), json::field("count", &Reply::count),
                json::field("ratio", &Reply::ratio), json::field("note", &Reply::note),
                json::field("items", &Reply::items), json::field("pairs", &Reply::pairs),
                json::field("any", &Reply::any)});
  return s;
}

[[noreturn]] void fail(const char* what, std::string_view input, const std::string& a,
                       const std::string& b) {
  std::fprintf(stderr, "%s\ninput: %.*s\nfirst:  %s\nsecond: %s\n", what,
               static_cast<int>(input.size()), input.data(), a.c_str(), b.c_str());
  std::abort();
}

template <class T>
void check(std::string_view text) {
  auto v = json::parse<T>(text);
  if (!v.ok()) {
    const std::string& e = v.error();
    if (e.empty() || e.find('\n') != std::string::npos) fail("not one line of error", text, e, "");
    return;
  }
  std::string once = json::to_compact(v.value());
  auto again = json::parse<T>(once);
  if (!again.ok()) fail("written text does not read back", text, once, again.error());
  std::string twice = json::to_compact(again.value());
  if (twice != once) fail("read back differently", text, once, twice);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  check<Reply>(text);
  check<json::JsonValue>(text);
  return 0;
}
