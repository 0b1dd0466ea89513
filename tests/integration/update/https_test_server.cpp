#include "https_test_server.hpp"

#include <chrono>
#include <stdexcept>

namespace halvern::platform::update::testing {
namespace {

// A non-zero exit throws with the subcommand name, so a failed setup aborts the first call to
// test_certificates.
void openssl(const std::vector<std::string>& args) {
  std::vector<std::string> argv{"openssl"};
  argv.insert(argv.end(), args.begin(), args.end());
  if (run_command(argv) != 0) throw std::runtime_error("openssl " + args.front() + " failed");
}

// Needs ca.pem and ca.key already in dir, and signs a fresh P-256 key valid for two days with the
// SAN, non-CA, serverAuth extensions written to the .ext file.
void issue_server_cert(const TempDir& dir, const std::string& name, const std::string& alt_names) {
  const auto key = (dir / (name + ".key")).string();
  const auto csr = (dir / (name + ".csr")).string();
  const auto ext = dir / (name + ".ext");
  write_file(ext, "subjectAltName=" + alt_names + "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
  openssl({"req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key, "-out", csr,
           "-subj", "/CN=" + name});
  openssl({"x509", "-req", "-in", csr, "-CA", (dir / "ca.pem").string(), "-CAkey", (dir / "ca.key").string(),
           "-CAcreateserial", "-days", "2", "-extfile", ext.string(), "-out", (dir / (name + ".pem")).string()});
}

}  // namespace

const TestCertificates& test_certificates() {
  // Both are function-local statics, so the certificates are built once, on the first call. dir is
  // declared first, so it outlives the certificates and the files stay until the program exits.
  static TempDir dir;
  static const TestCertificates certificates = [] {
    // A self-signed CA with critical CA:TRUE and keyCertSign, so that certificates it signs can
    // chain to it.
    openssl({"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
             (dir / "ca.key").string(), "-out", (dir / "ca.pem").string(), "-days", "2", "-subj",
             "/CN=Halvern Test Release CA", "-addext", "basicConstraints=critical,CA:TRUE", "-addext",
             "keyUsage=critical,keyCertSign,cRLSign"});
    issue_server_cert(dir, "server", "IP:127.0.0.1,DNS:localhost");
    // Gets no IP entry, so it never matches 127.0.0.1.
    issue_server_cert(dir, "elsewhere", "DNS:elsewhere.test");
    return TestCertificates{dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "elsewhere.pem",
                            dir / "elsewhere.key"};
  }();
  return certificates;
}

HttpsTestServer::HttpsTestServer(const std::filesystem::path& cert, const std::filesystem::path& key)
    : server_(cert.c_str(), key.c_str()) {
  // is_valid is false when httplib could not load the certificate or key pair.
  if (!server_.is_valid()) throw std::runtime_error("the test HTTPS server could not load its certificate");
  // ".*" routes every path to one handler. Every request counts as a hit, including 404s. A
  // non-empty location gives a redirect; otherwise the stored body is served, even when it is
  // empty.
  server_.Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    std::lock_guard lock{mutex_};
    ++hits_[request.path];
    const auto route = routes_.find(request.path);
    if (route == routes_.end()) {
      response.status = 404;
    } else if (!route->second.location.empty()) {
      response.set_redirect(route->second.location);
    } else {
      response.set_content(route->second.body, "application/octet-stream");
    }
  });
  // The OS picks a free port on loopback only. It is stored before the thread starts, so url()
  // works as soon as the constructor returns.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the test HTTPS server could not bind");
  // The lambda holds this; copying is deleted, and the destructor joins, so the pointer stays
  // valid.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // The listening socket already queues connections; this only makes sure stop() finds the loop running.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_.is_running() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
}

HttpsTestServer::~HttpsTestServer() {
  // stop comes first; without it, listen_after_bind never returns and join blocks.
  server_.stop();
  thread_.join();
}

void HttpsTestServer::serve(const std::string& path, std::string body) {
  std::lock_guard lock{mutex_};
  // Replaces any earlier route at the path, including a redirect; its hit count is kept.
  routes_[path] = Route{std::move(body), {}};
}

void HttpsTestServer::redirect(const std::string& path, std::string location) {
  std::lock_guard lock{mutex_};
  routes_[path] = Route{{}, std::move(location)};
}

void HttpsTestServer::clear() {
  std::lock_guard lock{mutex_};
  // hits_ is left as is, so counts survive a clear.
  routes_.clear();
}

std::string HttpsTestServer::url(const std::string& path) const {
  return "https://127.0.0.1:" + std::to_string(port_) + path;
}

int HttpsTestServer::hits(const std::string& path) const {
  std::lock_guard lock{mutex_};
  const auto it = hits_.find(path);
  // A path never requested gives 0.
  return it == hits_.end() ? 0 : it->second;
}

}  // namespace halvern::platform::update::testing
