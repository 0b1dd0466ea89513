#include "shell/page_reply.hpp"

#include "shell/main_thread.hpp"

#include <nlohmann/json.hpp>

namespace halvern::shell::detail {

namespace {

struct Delivery {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  bool ok;
  std::string json_text;
};

// The rejection is an Error whose message is the error text: a JSON string gives its value,
// any other JSON value its text.
std::string rejection_message(const std::string& json_text) {
  auto parsed = nlohmann::json::parse(json_text, nullptr, false);
  if (!parsed.is_discarded() && parsed.is_string()) return parsed.get<std::string>();
  return json_text;
}

gboolean deliver_on_main(gpointer data) {
  auto* d = static_cast<Delivery*>(data);
  if (d->ok) {
    JSCValue* value = jsc_value_new_from_json(d->context, d->json_text.c_str());
    if (value != nullptr) {
      webkit_script_message_reply_return_value(d->reply, value);
      g_object_unref(value);
    } else {
      webkit_script_message_reply_return_error_message(d->reply, "the answer is not valid JSON");
    }
  } else {
    webkit_script_message_reply_return_error_message(d->reply, rejection_message(d->json_text).c_str());
  }
  delete d;
  return G_SOURCE_REMOVE;
}

struct Release {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

gboolean release_on_main(gpointer data) {
  auto* r = static_cast<Release*>(data);
  webkit_script_message_reply_unref(r->reply);
  g_object_unref(r->context);
  delete r;
  return G_SOURCE_REMOVE;
}

}  // namespace

PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}

PageReply::~PageReply() {
  // The last owner may be a worker thread; WebKit objects are only touched on the main thread.
  post_to_main(release_on_main, new Release{reply_, context_});
}

void PageReply::resolve(std::string json_text) { deliver(true, std::move(json_text)); }
void PageReply::reject(std::string json_text) { deliver(false, std::move(json_text)); }

void PageReply::deliver(bool ok, std::string json_text) {
  if (answered_.exchange(true)) return;
  // Ordered before the release: both go through the main context's queue in turn.
  webkit_script_message_reply_ref(reply_);
  g_object_ref(context_);
  auto* delivery = new Delivery{reply_, context_, ok, std::move(json_text)};
  post_to_main([](gpointer data) -> gboolean {
    auto* d = static_cast<Delivery*>(data);
    WebKitScriptMessageReply* reply = d->reply;
    JSCContext* context = d->context;
    deliver_on_main(d);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
    return G_SOURCE_REMOVE;
  }, delivery);
}

}  // namespace halvern::shell::detail
