#pragma once
// The reply channel of one page call: answers on the main thread, first answer only.
#include "shell/ipc.hpp"

#include <webkit2/webkit2.h>

#include <atomic>
#include <string>

namespace halvern::shell::detail {

class PageReply final : public ReplyChannel {
 public:
  // Takes a reference to the reply; it is given back on the main thread.
  explicit PageReply(WebKitScriptMessageReply* reply);
  ~PageReply() override;
  void resolve(std::string json_text) override;
  void reject(std::string json_text) override;

 private:
  void deliver(bool ok, std::string json_text);
  WebKitScriptMessageReply* reply_;
  std::atomic<bool> answered_{false};
};

}  // namespace halvern::shell::detail
