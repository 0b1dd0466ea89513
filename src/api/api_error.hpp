#pragma once
// The error of every vendor request. The display texts are the whole texts: the wrapped error's
// description (`detail`) is for the clients' own log lines only, never shown.
#include <string>
#include <string_view>
#include <utility>

namespace halvern::api {

class ApiError {
 public:
  enum class Kind { Request, Middleware, Serialization };

  static ApiError request(std::string detail) { return {Kind::Request, std::move(detail)}; }
  static ApiError middleware(std::string detail) { return {Kind::Middleware, std::move(detail)}; }
  static ApiError serialization(std::string detail) { return {Kind::Serialization, std::move(detail)}; }

  Kind kind() const { return kind_; }
  const std::string& detail() const { return detail_; }
  // "Request Error" for Request and Middleware, "Serialization Error" for Serialization.
  std::string_view message() const {
    return kind_ == Kind::Serialization ? "Serialization Error" : "Request Error";
  }

 private:
  ApiError(Kind kind, std::string detail) : kind_(kind), detail_(std::move(detail)) {}
  Kind kind_;
  std::string detail_;
};

inline std::string to_string(const ApiError& error) { return std::string(error.message()); }

}  // namespace halvern::api
