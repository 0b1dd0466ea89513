#include "util/json_record.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace halvern::util::json {
namespace {

// Builds the tree from the parser's events; objects keep duplicate keys.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  bool null() { return add(Node{}); }
  bool boolean(bool value) {
    Node n;
    n.kind = Node::Kind::Bool;
    n.boolean = value;
    return add(std::move(n));
  }
  bool number_integer(json::number_integer_t value) {
    Node n;
    n.kind = Node::Kind::Integer;
    n.integer = value;
    return add(std::move(n));
  }
  bool number_unsigned(json::number_unsigned_t value) {
    Node n;
    n.kind = Node::Kind::Unsigned;
    n.unsigned_integer = value;
    return add(std::move(n));
  }
  bool number_float(json::number_float_t, const json::string_t& written) {
    Node n;
    n.kind = Node::Kind::Float;
    n.text = written;
    return add(std::move(n));
  }
  bool string(json::string_t& value) {
    Node n;
    n.kind = Node::Kind::String;
    n.text = std::move(value);
    return add(std::move(n));
  }
  bool binary(json::binary_t&) { return fail("binary values are not JSON"); }
  bool start_object(std::size_t) { return open(Node::Kind::Object); }
  bool key(json::string_t& key) {
    stack_.back()->keys.push_back(std::move(key));
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return open(Node::Kind::Array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep the description.
    if (auto close = what.find("] "); what.starts_with("[json.exception") && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    return fail(std::string(what));
  }

  Node take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  Node* place(Node&& node) {
    if (stack_.empty()) {
      root_ = std::move(node);
      return &root_;
    }
    Node* parent = stack_.back();
    parent->items.push_back(std::move(node));
    return &parent->items.back();
  }
  bool add(Node&& node) {
    place(std::move(node));
    return true;
  }
  bool open(Node::Kind kind) {
    if (stack_.size() + 1 > kMaxDepth) return fail("recursion limit exceeded");
    Node n;
    n.kind = kind;
    stack_.push_back(place(std::move(n)));
    return true;
  }

  Node root_;
  std::vector<Node*> stack_;
  std::string error_;
};

}  // namespace

std::expected<Node, std::string> parse(std::string_view text) {
  TreeBuilder builder;
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return builder.take_root();
}

Node from_value(const nlohmann::json& value) {
  Node n;
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      break;
    case nlohmann::json::value_t::boolean:
      n.kind = Node::Kind::Bool;
      n.boolean = value.get<bool>();
      break;
    case nlohmann::json::value_t::number_integer:
      n.kind = Node::Kind::Integer;
      n.integer = value.get<std::int64_t>();
      break;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::Unsigned;
      n.unsigned_integer = value.get<std::uint64_t>();
      break;
    case nlohmann::json::value_t::number_float:
      n.kind = Node::Kind::Float;
      n.text = value.dump();
      break;
    case nlohmann::json::value_t::string:
      n.kind = Node::Kind::String;
      n.text = value.get<std::string>();
      break;
    case nlohmann::json::value_t::binary:
      n.kind = Node::Kind::Array;
      for (auto byte : value.get_binary()) {
        Node b;
        b.kind = Node::Kind::Unsigned;
        b.unsigned_integer = byte;
        n.items.push_back(std::move(b));
      }
      break;
    case nlohmann::json::value_t::array:
      n.kind = Node::Kind::Array;
      for (const auto& item : value) n.items.push_back(from_value(item));
      break;
    case nlohmann::json::value_t::object:
      n.kind = Node::Kind::Object;
      for (const auto& [key, item] : value.items()) {
        n.keys.push_back(key);
        n.items.push_back(from_value(item));
      }
      break;
  }
  return n;
}

std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return fmt::format("boolean `{}`", node.boolean);
    case Node::Kind::Integer: return fmt::format("integer `{}`", node.integer);
    case Node::Kind::Unsigned: return fmt::format("integer `{}`", node.unsigned_integer);
    case Node::Kind::Float: return fmt::format("floating point `{}`", node.text);
    case Node::Kind::String: return fmt::format("string {}", nlohmann::json(node.text).dump());
    case Node::Kind::Array: return "sequence";
    case Node::Kind::Object: return "map";
  }
  return "value";
}

std::string invalid_type(const Node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(node), expected);
}
std::string missing_field(std::string_view key) { return fmt::format("missing field `{}`", key); }
std::string duplicate_field(std::string_view key) { return fmt::format("duplicate field `{}`", key); }
std::string too_few_elements(std::size_t got, std::string_view record, std::size_t want) {
  return fmt::format("invalid length {}, expected struct {} with {} element{}", got, record, want,
                     want == 1 ? "" : "s");
}
std::string too_many_elements(std::size_t got) {
  return fmt::format("invalid length {}, expected fewer elements in array", got);
}

std::expected<std::string, std::string> read_text(Node& node) {
  if (node.kind != Node::Kind::String) return std::unexpected(invalid_type(node, "a string"));
  return std::move(node.text);
}

std::expected<bool, std::string> read_bool(const Node& node) {
  if (node.kind != Node::Kind::Bool) return std::unexpected(invalid_type(node, "a boolean"));
  return node.boolean;
}

std::expected<std::int64_t, std::string> read_i64(const Node& node) {
  if (node.kind == Node::Kind::Integer) return node.integer;
  if (node.kind == Node::Kind::Unsigned) {
    if (node.unsigned_integer <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(node.unsigned_integer);
    }
    return std::unexpected(fmt::format("invalid value: {}, expected i64", describe(node)));
  }
  return std::unexpected(invalid_type(node, "i64"));
}

std::expected<std::optional<std::string>, std::string> read_optional_text(Node& node) {
  if (node.kind == Node::Kind::Null) return std::optional<std::string>{};
  if (node.kind != Node::Kind::String) return std::unexpected(invalid_type(node, "a string"));
  return std::optional<std::string>(std::move(node.text));
}

}  // namespace halvern::util::json
