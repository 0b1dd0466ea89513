/*
 * Registers the "updater" plugin, which builds one Updater from the context's plugin settings and
 * a curl fetcher and answers two page commands. "check" runs on the executor and resolves either
 * null or the offer's record with an "rid" key that indexes the offer in an OfferTable.
 * "download_and_install" looks that rid up and, on the executor, downloads and installs the offer
 * and then exits. The handler and every task it posts share the same updater and table.
 */
#include "lib/updater_plugin.hpp"

#include "context/application_context.hpp"
#include "platform/update/compiled_in_settings.hpp"
#include "platform/update/curl_fetcher.hpp"
#include "platform/update/updater.hpp"
#include "platform/update/updater_settings.hpp"
#include "runtime/executor.hpp"

#include <boost/asio/post.hpp>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace halvern::lib {
namespace {

using platform::update::Update;
using platform::update::Updater;

// Offers handed to the page, by their resource handle.
class OfferTable {
 public:
  // Handles start at 1 and rise by one with each add; the class removes no entries, so a handle
  // stays valid for the life of the table.
  std::uint32_t add(Update update) {
    std::lock_guard lock(mutex_);
    offers_.emplace(next_, std::move(update));
    return next_++;
  }
  std::optional<Update> find(std::uint32_t rid) const {
    std::lock_guard lock(mutex_);
    auto it = offers_.find(rid);
    if (it == offers_.end()) return std::nullopt;
    // Returns a copy, so the caller can use it after the lock is released.
    return it->second;
  }

 private:
  mutable std::mutex mutex_;
  std::map<std::uint32_t, Update> offers_;
  std::uint32_t next_ = 1;
};

// The texts name what failed and where; should one still carry bytes that are not UTF-8, they are
// replaced rather than let the writer throw on a worker thread.
std::string json_text(const nlohmann::ordered_json& value) {
  // An indent of -1 gives compact single-line output.
  return value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

// The text is converted to a JSON string, so the page receives a quoted string.
void reject(const shell::PluginCall& call, const std::string& text) { call.reply->reject(json_text(text)); }

std::optional<std::uint32_t> rid_argument(const shell::PluginCall& call) {
  const auto* json = std::get_if<shell::JsonPayload>(&call.payload);
  if (json == nullptr) return std::nullopt;
  // Without exceptions, bad JSON parses to a discarded value, which is not an object. For example,
  // {"rid": 3} gives 3, while {"rid": "3"} or {"rid": -1} gives nullopt.
  auto args = nlohmann::json::parse(json->json_text, nullptr, false);
  if (!args.is_object() || !args.contains("rid") || !args["rid"].is_number_unsigned()) return std::nullopt;
  return args["rid"].get<std::uint32_t>();
}

}  // namespace

std::expected<void, std::string> register_updater_plugin(shell::App& app) {
  const auto& config = app.context().plugins;
  // Without settings the registration fails, and setup returns that error.
  if (!config.contains("updater")) return std::unexpected(std::string("updater: no settings in the context"));
  auto settings = platform::update::settings_from_plugin_config(
      config["updater"], app.context().version,
      platform::update::compiled_in_settings(app.context().version).installer_command);
  if (!settings) return std::unexpected("updater: " + settings.error());

  auto updater = std::make_shared<const Updater>(
      std::move(*settings), platform::update::make_curl_fetcher({platform::update::compiled_in_extra_ca_file()}));
  auto offers = std::make_shared<OfferTable>();

  return app.register_plugin("updater", [updater, offers](shell::App& app, shell::PluginCall call) -> bool {
    if (call.command == "check") {
      // The check and the download block on the network: never on the main thread.
      boost::asio::post(runtime::executor(), [updater, offers, call = std::move(call)] {
        auto offer = updater->check();
        if (!offer) return reject(call, offer.error());
        // No newer release: the page receives JSON null.
        if (!*offer) return call.reply->resolve("null");
        auto record = platform::update::update_record_json(**offer);
        // The offer itself stays here; the page gets its record plus the handle it must send back.
        record["rid"] = offers->add(std::move(**offer));
        call.reply->resolve(json_text(record));
      });
      return true;
    }
    if (call.command == "download_and_install") {
      auto rid = rid_argument(call);
      // A missing payload, a malformed rid and an unknown rid all get the same rejection, sent at
      // once on the calling thread.
      std::optional<Update> offer = rid ? offers->find(*rid) : std::nullopt;
      if (!offer) {
        reject(call, "resource id invalid");
        return true;
      }
      boost::asio::post(runtime::executor(), [updater, app, offer = std::move(*offer), call = std::move(call)] {
        auto installed = updater->download_and_install(offer);
        if (!installed) return reject(call, installed.error());
        // The installer has the package: the program ends here.
        app.exit(0);
      });
      return true;
    }
    // Any other command is not taken by this plugin.
    return false;
  });
}

}  // namespace halvern::lib
