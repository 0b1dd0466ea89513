/*
 * Runs the dev vendor as a child process on the fixed port 8443 and talks to its control endpoints
 * over TLS checked against the dev vendor's CA. start waits for the port to be free, launches the
 * vendor and waits for its listening line; script, requests and received each build a fresh client
 * through control_client. stop and the destructor end the vendor by releasing its ChildProcess.
 */
#include "vendor_process.hpp"

#include <httplib.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <thread>

namespace halvern::app_test {
namespace {

std::unique_ptr<httplib::SSLClient> control_client() {
  auto client = std::make_unique<httplib::SSLClient>("127.0.0.1", VendorProcess::kPort);
  client->set_ca_cert_path(HALVERN_DEV_VENDOR_CA);
  client->enable_server_certificate_verification(true);
  // Connect timeout 10 s, read timeout 30 s; a request that fails yields an empty result, which
  // every caller treats as failure.
  client->set_connection_timeout(10);
  client->set_read_timeout(30);
  return client;
}

bool someone_listens(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  // Any process accepting a connection on the loopback port counts as listening; a refused connect
  // means the port is free.
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

}  // namespace

std::unique_ptr<VendorProcess> VendorProcess::start(std::string& why_not, int certificates) {
  // The vendor's server sets SO_REUSEPORT, so a second vendor on 8443 (another build folder's, with
  // another CA) would share the port silently. Wait for the port to be free; the machine is shared.
  const auto free_by = std::chrono::steady_clock::now() + std::chrono::minutes(5);
  while (someone_listens(kPort)) {
    if (std::chrono::steady_clock::now() >= free_by) {
      why_not = "another program keeps listening on 127.0.0.1:8443";
      return nullptr;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // new is used because the constructor is private, which make_unique cannot reach.
  std::unique_ptr<VendorProcess> vendor(new VendorProcess());
  vendor->process_ = std::make_unique<test::ChildProcess>(
      std::vector<std::string>{HALVERN_DEV_VENDOR, "--port", std::to_string(kPort), "--certificates",
                               std::to_string(certificates)},
      std::map<std::string, std::string>{});
  // Waits up to 60 s for the line; on failure the reason carries all of the vendor's output so
  // far.
  if (!vendor->process_->wait_for_line("listening on https://127.0.0.1:", std::chrono::seconds(60))) {
    why_not = "the dev vendor did not start on port 8443 (is another one running?): " + vendor->process_->all_output();
    return nullptr;
  }
  return vendor;
}

VendorProcess::~VendorProcess() { stop(); }

void VendorProcess::stop() { process_.reset(); }

bool VendorProcess::script(const std::string& path, const nlohmann::json& steps) {
  auto result = control_client()->Post("/__control/faults", nlohmann::json{{"path", path}, {"steps", steps}}.dump(),
                                       "application/json");
  // Only a 204 answer counts as the script being accepted.
  return result && result->status == 204;
}

nlohmann::json VendorProcess::requests() {
  auto result = control_client()->Get("/__control/requests");
  if (!result || result->status != 200) return nlohmann::json::array();
  // nlohmann's parse throws on a body that is not valid JSON.
  return nlohmann::json::parse(result->body);
}

bool VendorProcess::received(const std::string& method, const std::string& target) {
  for (const auto& request : requests()) {
    // True as soon as one recorded request matches both method and target exactly.
    if (request["method"] == method && request["target"] == target) return true;
  }
  return false;
}

}  // namespace halvern::app_test
