#pragma once
// A strict JSON reader for records. `parse` keeps every key of an object in input order (so a key
// given twice can still be told apart), remembers how each number was written, refuses nesting
// deeper than 128 levels, a byte-order mark, any NUL byte and anything but whitespace after the value.
//
// `read_record` reads one record from that tree in its object form or its array form (the field
// values in field order): unknown keys are ignored, a known key given twice is an error, the first
// missing field in field order is an error. Error texts follow one wording throughout:
//   "missing field `x`", "duplicate field `x`", "invalid type: null, expected a string at `x`",
//   "invalid type: string, expected struct X", "invalid length 2, expected struct X with 3
//   elements", "invalid length 4, expected fewer elements in array", "recursion limit exceeded",
//   "parse error at line 1, column 7: syntax error while parsing value - invalid literal".
// They say what is wrong and where (line and column, or the path of the field: `cliente.codigo`,
// `[2].id`), and never repeat the input: the texts reach logs and replies, and the input may be a
// token, a password or bytes that are not UTF-8.
#include <nlohmann/json_fwd.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace halvern::util::json {

inline constexpr std::size_t kMaxDepth = 128;

struct Node {
  enum class Kind { Null, Bool, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;
  std::uint64_t unsigned_integer = 0;
  std::string text;               // a string's value, or a Float as it was written
  std::vector<Node> items;        // array elements, or object values (parallel to `keys`)
  std::vector<std::string> keys;  // object keys in input order, duplicates kept
};

// Parses exactly one JSON value from the whole text (whitespace around it allowed).
std::expected<Node, std::string> parse(std::string_view text);

// The same tree from an already parsed value, with the same depth limit.
std::expected<Node, std::string> from_value(const nlohmann::json& value);

// How a type mismatch names the kind of value it found: `string`, `integer`, `map`, ...
std::string describe(const Node& node);

// Text readers move the string out of the node: a tree is read once.
std::expected<std::string, std::string> read_text(Node& node);
std::expected<bool, std::string> read_bool(const Node& node);
std::expected<std::int64_t, std::string> read_i64(const Node& node);
// A string, or null meaning absent.
std::expected<std::optional<std::string>, std::string> read_optional_text(Node& node);

template <typename R>
struct FieldSpec {
  std::string_view key;
  bool optional;  // may be absent (object form only)
  std::expected<void, std::string> (*read)(Node& value, R& record);
};

std::string invalid_type(const Node& node, std::string_view expected);
std::string missing_field(std::string_view key);
std::string duplicate_field(std::string_view key);
std::string too_few_elements(std::size_t got, std::string_view record, std::size_t want);
std::string too_many_elements(std::size_t got);
// Adds where an error happened to an error of a field's or an element's value: " at `key`", or the
// key in front of the path the error already names (" at `cliente.codigo`", " at `[3].id`").
std::string at_field(std::string error, std::string_view key);
std::string at_element(std::string error, std::size_t index);

template <typename R, std::size_t N>
std::expected<R, std::string> read_record(Node& node, std::string_view name,
                                          const std::array<FieldSpec<R>, N>& fields) {
  R record{};
  if (node.kind == Node::Kind::Object) {
    std::array<bool, N> seen{};
    for (std::size_t i = 0; i < node.keys.size(); ++i) {
      for (std::size_t f = 0; f < N; ++f) {
        if (node.keys[i] != fields[f].key) continue;
        if (seen[f]) return std::unexpected(duplicate_field(fields[f].key));
        seen[f] = true;
        if (auto ok = fields[f].read(node.items[i], record); !ok) {
          return std::unexpected(at_field(std::move(ok.error()), fields[f].key));
        }
        break;
      }
    }
    for (std::size_t f = 0; f < N; ++f) {
      if (!seen[f] && !fields[f].optional) return std::unexpected(missing_field(fields[f].key));
    }
    return record;
  }
  if (node.kind == Node::Kind::Array) {
    for (std::size_t f = 0; f < N; ++f) {
      if (f >= node.items.size()) return std::unexpected(too_few_elements(f, name, N));
      if (auto ok = fields[f].read(node.items[f], record); !ok) {
        return std::unexpected(at_field(std::move(ok.error()), fields[f].key));
      }
    }
    if (node.items.size() > N) return std::unexpected(too_many_elements(node.items.size()));
    return record;
  }
  return std::unexpected(invalid_type(node, std::string("struct ") + std::string(name)));
}

// A JSON array of records, read in order; the first element that fails ends the reading.
template <typename R, typename ReadOne>
std::expected<std::vector<R>, std::string> read_list(Node& node, ReadOne read_one) {
  if (node.kind != Node::Kind::Array) return std::unexpected(invalid_type(node, "a sequence"));
  std::vector<R> out;
  out.reserve(node.items.size());
  for (std::size_t i = 0; i < node.items.size(); ++i) {
    auto one = read_one(node.items[i]);
    if (!one) return std::unexpected(at_element(std::move(one.error()), i));
    out.push_back(std::move(*one));
  }
  return out;
}

}  // namespace halvern::util::json
