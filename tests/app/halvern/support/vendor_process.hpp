#pragma once
// The dev vendor on the port the program has compiled in (8443), for the whole-program tests.
// Tests that use it hold the ctest resource lock halvern_vendor_port.
#include "process.hpp"

#include <nlohmann/json.hpp>

#include <memory>
#include <string>

namespace halvern::app_test {

class VendorProcess {
 public:
  static constexpr int kPort = 8443;

  // Starts the vendor and waits for its "listening" line; nullptr (with the reason) when it fails.
  static std::unique_ptr<VendorProcess> start(std::string& why_not, int certificates = 23);
  ~VendorProcess();

  // One scripted answer per step for the next requests on `path` (see tools/dev-vendor).
  bool script(const std::string& path, const nlohmann::json& steps);
  // The requests received so far, as the control endpoint lists them.
  nlohmann::json requests();
  bool received(const std::string& method, const std::string& target);
  void stop();

 private:
  VendorProcess() = default;
  std::unique_ptr<test::ChildProcess> process_;
};

}  // namespace halvern::app_test
