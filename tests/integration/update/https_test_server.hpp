#pragma once
// A real HTTPS server on loopback standing in for the vendor's release host, with certificates made
// by openssl at test time.
#include "update_test_support.hpp"

#include <httplib.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace halvern::platform::update::testing {

struct TestCertificates {
  std::filesystem::path ca;               // the CA the tests trust
  std::filesystem::path server_cert;      // for 127.0.0.1 and localhost, issued by `ca`
  std::filesystem::path server_key;
  std::filesystem::path wrong_host_cert;  // issued by `ca` for another host name
  std::filesystem::path wrong_host_key;
};

// Made once per test program.
const TestCertificates& test_certificates();

class HttpsTestServer {
 public:
  HttpsTestServer(const std::filesystem::path& cert, const std::filesystem::path& key);
  ~HttpsTestServer();
  HttpsTestServer(const HttpsTestServer&) = delete;
  HttpsTestServer& operator=(const HttpsTestServer&) = delete;

  void serve(const std::string& path, std::string body);
  void redirect(const std::string& path, std::string location);
  void clear();  // forget every route: all paths answer 404
  std::string url(const std::string& path) const;
  int hits(const std::string& path) const;

 private:
  struct Route {
    std::string body;
    std::string location;
  };
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, Route> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace halvern::platform::update::testing
