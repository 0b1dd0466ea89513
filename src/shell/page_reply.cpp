#include "shell/page_reply.hpp"

#include "shell/main_thread.hpp"

#include <nlohmann/json.hpp>

namespace halvern::shell::detail {

namespace {

struct Delivery {
  WebKitScriptMessageReply* reply;
  bool ok;
  std::string text;  // the answer's JSON text, or the rejection's message
};

// The rejection is an Error whose message is the error text: a JSON string gives its value,
// any other JSON value its text.
std::string rejection_message(const std::string& json_text) {
  auto parsed = nlohmann::json::parse(json_text, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_string()) return parsed.get<std::string>();
  return json_text;
}

// Answers are built in a script context of our own, alive for the whole run. WebKit's context
// of the incoming message is its own to release, and a structured value answered late (seconds
// after the call) can crash its collector; a string of JSON text, which the page's calling
// function parses, has been safe.
JSCContext* reply_context() {
  static JSCContext* context = jsc_context_new();
  return context;
}

void deliver_on_main(const Delivery& d) {
  if (!d.ok) {
    webkit_script_message_reply_return_error_message(d.reply, d.text.c_str());
    return;
  }
  JSCValue* text = jsc_value_new_string(reply_context(), d.text.c_str());
  webkit_script_message_reply_return_value(d.reply, text);
  g_object_unref(text);
}

}  // namespace

PageReply::PageReply(WebKitScriptMessageReply* reply) : reply_(webkit_script_message_reply_ref(reply)) {}

PageReply::~PageReply() {
  // The last owner may be a worker thread; WebKit objects are only touched on the main thread.
  post_to_main([](gpointer data) -> gboolean {
    webkit_script_message_reply_unref(static_cast<WebKitScriptMessageReply*>(data));
    return G_SOURCE_REMOVE;
  }, reply_);
}

void PageReply::resolve(std::string json_text) { deliver(true, std::move(json_text)); }
void PageReply::reject(std::string json_text) { deliver(false, std::move(json_text)); }

void PageReply::deliver(bool ok, std::string json_text) {
  if (answered_.exchange(true)) return;
  // The answer is checked and the message read here, on the answering thread, so that the main
  // loop only hands over a finished text, however long the answer.
  std::string text;
  if (ok && !nlohmann::json::accept(json_text)) {
    ok = false;
    text = "the answer is not valid JSON";
  } else {
    text = ok ? std::move(json_text) : rejection_message(json_text);
  }
  // Ordered before the release: both go through the main context's queue in turn.
  auto* delivery = new Delivery{webkit_script_message_reply_ref(reply_), ok, std::move(text)};
  post_to_main([](gpointer data) -> gboolean {
    auto* d = static_cast<Delivery*>(data);
    deliver_on_main(*d);
    webkit_script_message_reply_unref(d->reply);
    delete d;
    return G_SOURCE_REMOVE;
  }, delivery);
}

}  // namespace halvern::shell::detail
