#pragma once
// A call from the page to the core, as the shell hands it to the command handler.
#include "shell/state_registry.hpp"

#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace halvern::shell {

// Delivers the one answer of a call to the page. Implementations take care of getting the answer
// onto the main thread; callers may answer from any thread. Only the first answer counts.
class ReplyChannel {
 public:
  virtual ~ReplyChannel() = default;
  // Fulfils the page's promise with the value of this JSON text.
  virtual void resolve(std::string json_text) = 0;
  // Rejects the page's promise with the value of this JSON text (a JSON string for command errors).
  virtual void reject(std::string json_text) = 0;
};

// The payload of a call: normally the JSON text of the argument object; the shell also allows raw bytes.
struct JsonPayload {
  std::string json_text;
};
struct BytesPayload {
  std::vector<unsigned char> bytes;
};
using Payload = std::variant<JsonPayload, BytesPayload>;

struct InvokeCall {
  std::string command;
  Payload payload;
  std::shared_ptr<ReplyChannel> reply;
  std::shared_ptr<const StateRegistry> state;  // the application's shared objects
};

// Answers true when the handler took the call (and will answer it), false when the name is not its.
using InvokeHandler = bool (*)(InvokeCall call);

}  // namespace halvern::shell
