/*
 * Turns JSON text, or an already parsed nlohmann value, into a Node tree that keeps object keys in
 * order, and builds the path-carrying error texts used by read_record and read_list. parse refuses
 * a byte-order mark and NUL bytes, then runs the library's strict SAX parser with TreeBuilder as
 * handler; TreeBuilder places each value under the innermost open container on its stack.
 * from_value walks a parsed value with an explicit frame stack to the same depth limit. Parser
 * messages are rewritten so that no input text is repeated.
 */
#include "util/json_record.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace halvern::util::json {
namespace {

// "line L, column C" of a byte offset, both counted from 1 (columns in bytes, as the parser counts).
std::string where(std::string_view text, std::size_t offset) {
  // An offset past the end is clamped so that substr stays in range.
  offset = std::min(offset, text.size());
  const auto before = text.substr(0, offset);
  const auto line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto line_start = before.rfind('\n');
  const auto column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return fmt::format("line {}, column {}", line, column);
}

bool plain_ascii(std::string_view text) {
  // Control bytes fail the test, and so does every byte of 0x7F or above, whether char is signed
  // or not.
  return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f; });
}

// The parser's own message names the position and what it expected, but also quotes the token it
// stopped at ("; last read: '...'"), which is input: that quote is cut out. Messages of another form
// (a number too large, "number overflow parsing '...'") are replaced by a text of our own.
std::string parse_error_text(std::string_view text, std::size_t position, const std::string& last_token,
                             const nlohmann::detail::exception& ex) {
  std::string message = ex.what();
  // Drops the bracketed exception tag and the space after it.
  if (const auto close = message.find("] "); message.starts_with("[json.exception") && close != message.npos) {
    message.erase(0, close + 2);
  }
  if (dynamic_cast<const nlohmann::detail::parse_error*>(&ex) != nullptr) {
    const std::string quote = "; last read: '" + last_token + "'";
    if (const auto at = message.find(quote); at != message.npos) message.erase(at, quote.size());
    // The cleaned text is kept only if it still has the expected start, holds no other "last read"
    // quote and is all printable ASCII. Anything else falls through to the generic wording below.
    if (message.starts_with("parse error at line ") && message.find("last read") == message.npos &&
        plain_ascii(message)) {
      return message;
    }
  }
  // The parser's offset is just past the token it could not take: point at the token's start.
  const auto offset = position > last_token.size() ? position - last_token.size() : 0;
  // Error id 406 gets the out-of-range wording. Every other case, including parse errors whose
  // text was refused above, gets the generic one.
  if (ex.id == 406) return fmt::format("parse error at {}: number out of range", where(text, offset));
  return fmt::format("parse error at {}: invalid JSON", where(text, offset));
}

// Builds the tree from the parser's events; objects keep duplicate keys.
class TreeBuilder {
 public:
  using json = nlohmann::json;

  explicit TreeBuilder(std::string_view text) : text_(text) {}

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
  // The parsed double is dropped, and the node keeps the number exactly as it was written.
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
  // Keys and values stay parallel because the key is pushed before its value is placed into items.
  // The stack is not empty here, since a key only comes inside an object.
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
  bool parse_error(std::size_t position, const std::string& last_token, const nlohmann::detail::exception& ex) {
    return fail(parse_error_text(text_, position, last_token, ex));
  }

  Node take_root() { return std::move(root_); }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string message) {
    // The first failure wins: a later handler call does not overwrite the message that stopped the
    // parse.
    if (error_.empty()) error_ = std::move(message);
    return false;
  }
  // The returned pointer stays valid while its container is open. items only grows on the
  // innermost open container, and that container's parent gets no new item until the container is
  // popped.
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
    // At most kMaxDepth containers are open at once, so the 129th nested opener fails.
    if (stack_.size() + 1 > kMaxDepth) return fail("recursion limit exceeded");
    Node n;
    n.kind = kind;
    stack_.push_back(place(std::move(n)));
    return true;
  }

  std::string_view text_;
  Node root_;
  std::vector<Node*> stack_;
  std::string error_;
};

}  // namespace

std::expected<Node, std::string> parse(std::string_view text) {
  // The parser would skip a byte-order mark and take a NUL byte for the end of the text, so that
  // `<record>\0junk` would read as the record alone: neither is JSON text.
  if (text.starts_with("\xEF\xBB\xBF")) {
    return std::unexpected(std::string("parse error at line 1, column 1: byte-order mark before the value"));
  }
  if (const auto nul = text.find('\0'); nul != text.npos) {
    return std::unexpected(fmt::format("parse error at {}: NUL byte", where(text, nul)));
  }
  TreeBuilder builder(text);
  // The final true asks for strict parsing, so anything but whitespace after the value is an
  // error.
  const bool ok = nlohmann::json::sax_parse(text.begin(), text.end(), &builder,
                                            nlohmann::json::input_format_t::json, true);
  if (!ok) {
    return std::unexpected(builder.error().empty() ? std::string("invalid JSON") : builder.error());
  }
  return builder.take_root();
}

namespace {

// Fills `node` from a scalar, or marks it as the container it is; true for a container.
bool start_node(const nlohmann::json& value, Node& n) {
  // Only containers return true, and the caller's walk adds their children; a scalar or a binary
  // value is complete on return.
  switch (value.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      return false;
    case nlohmann::json::value_t::boolean:
      n.kind = Node::Kind::Bool;
      n.boolean = value.get<bool>();
      return false;
    case nlohmann::json::value_t::number_integer:
      n.kind = Node::Kind::Integer;
      n.integer = value.get<std::int64_t>();
      return false;
    case nlohmann::json::value_t::number_unsigned:
      n.kind = Node::Kind::Unsigned;
      n.unsigned_integer = value.get<std::uint64_t>();
      return false;
    case nlohmann::json::value_t::number_float:
      n.kind = Node::Kind::Float;
      // A parsed float has no written form, so its text is the library's own serialisation.
      n.text = value.dump();
      return false;
    case nlohmann::json::value_t::string:
      n.kind = Node::Kind::String;
      n.text = value.get<std::string>();
      return false;
    // Binary bytes become an array of Unsigned nodes, filled here so that no frame is pushed for
    // them.
    case nlohmann::json::value_t::binary:
      n.kind = Node::Kind::Array;
      for (auto byte : value.get_binary()) {
        Node b;
        b.kind = Node::Kind::Unsigned;
        b.unsigned_integer = byte;
        n.items.push_back(std::move(b));
      }
      return false;
    case nlohmann::json::value_t::array:
      n.kind = Node::Kind::Array;
      n.items.reserve(value.size());
      return true;
    case nlohmann::json::value_t::object:
      n.kind = Node::Kind::Object;
      n.items.reserve(value.size());
      n.keys.reserve(value.size());
      return true;
  }
  return false;
}

}  // namespace

// Walks the value with a stack of its own, so that no value, however deep, runs the walk out of
// stack; the tree it builds stops at the same depth as the parser's.
std::expected<Node, std::string> from_value(const nlohmann::json& value) {
  // There is one frame for each open container: the value being walked, the next child to visit,
  // and the Node that receives its children.
  struct Frame {
    const nlohmann::json* value;
    nlohmann::json::const_iterator next;
    Node* node;
  };
  Node root;
  std::vector<Frame> stack;
  // A scalar root needs no walk and is returned as filled.
  if (start_node(value, root)) stack.push_back({&value, value.cbegin(), &root});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.value->cend()) {
      stack.pop_back();
      continue;
    }
    // The iterator is advanced before a child frame may be pushed, because that push can
    // reallocate the stack and invalidate top.
    const auto item = top.next++;
    Node* parent = top.node;
    if (parent->kind == Node::Kind::Object) parent->keys.push_back(item.key());
    // This reference stays valid while child is walked, because parent gets no new item until
    // child's frame is popped.
    Node& child = parent->items.emplace_back();
    if (start_node(*item, child)) {
      // This is the parser's limit: the root counts as one level, so a 129th nested container
      // fails.
      if (stack.size() + 1 > kMaxDepth) return std::unexpected(std::string("recursion limit exceeded"));
      stack.push_back({&*item, item->cbegin(), &child});
    }
  }
  return root;
}

// Both integer kinds read as "integer", so a message does not tell how the number was stored.
std::string describe(const Node& node) {
  switch (node.kind) {
    case Node::Kind::Null: return "null";
    case Node::Kind::Bool: return "boolean";
    case Node::Kind::Integer: return "integer";
    case Node::Kind::Unsigned: return "integer";
    case Node::Kind::Float: return "floating point";
    case Node::Kind::String: return "string";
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

namespace {

constexpr std::string_view kAt = " at `";

// Puts a step in front of a path the error already ends with, or starts a new path. "... at `x`"
// with key cliente becomes "... at `cliente.x`", and step [2] before [3].id gives "[2][3].id".
// "missing field `a`" has no " at `", so " at `cliente`" is appended.
std::string with_path_step(std::string error, std::string_view step) {
  const auto at = error.rfind(kAt);
  if (at != error.npos && error.ends_with('`')) {
    const auto path = at + kAt.size();
    std::string prefix(step);
    // No dot goes before an index, so "cliente" before "[2].id" gives "cliente[2].id".
    if (error[path] != '[') prefix += '.';
    error.insert(path, prefix);
  } else {
    error += kAt;
    error += step;
    error += '`';
  }
  return error;
}

}  // namespace

std::string at_field(std::string error, std::string_view key) { return with_path_step(std::move(error), key); }
std::string at_element(std::string error, std::size_t index) {
  return with_path_step(std::move(error), fmt::format("[{}]", index));
}

std::expected<std::string, std::string> read_text(Node& node) {
  if (node.kind != Node::Kind::String) return std::unexpected(invalid_type(node, "a string"));
  // The string is moved out of the node, so the tree is not meant to be read again for it.
  return std::move(node.text);
}

std::expected<bool, std::string> read_bool(const Node& node) {
  if (node.kind != Node::Kind::Bool) return std::unexpected(invalid_type(node, "a boolean"));
  return node.boolean;
}

std::expected<std::int64_t, std::string> read_i64(const Node& node) {
  if (node.kind == Node::Kind::Integer) return node.integer;
  if (node.kind == Node::Kind::Unsigned) {
    // An unsigned value fits when it is at most INT64_MAX; 9223372036854775808 and above are out
    // of range.
    if (node.unsigned_integer <= static_cast<std::uint64_t>(INT64_MAX)) {
      return static_cast<std::int64_t>(node.unsigned_integer);
    }
    return std::unexpected(std::string("invalid value: integer out of range, expected i64"));
  }
  return std::unexpected(invalid_type(node, "i64"));
}

std::expected<std::optional<std::string>, std::string> read_optional_text(Node& node) {
  // Null reads as an absent value; any other kind that is not a string is a type error.
  if (node.kind == Node::Kind::Null) return std::optional<std::string>{};
  if (node.kind != Node::Kind::String) return std::unexpected(invalid_type(node, "a string"));
  return std::optional<std::string>(std::move(node.text));
}

}  // namespace halvern::util::json
