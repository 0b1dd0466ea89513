// halvern-dev-vendor: a stand-in for the vendor's HTTPS API on loopback, for development runs and
// tests. It speaks the sign-in, refresh, logout, user and certificate requests, makes its demo
// PKCS #12 files with OpenSSL, and takes scripted faults through /__control/.
//
//   halvern-dev-vendor [--port N] [--certificates N] [--refresh-ttl SECONDS] [--cert PEM] [--key PEM]
//                      [--exit-with-stdin]
//
// --port 0 takes an ephemeral port. Once it accepts connections it prints one line on standard
// output: "listening on https://127.0.0.1:PORT".
#include "fixture/dev_vendor_data.hpp"
#include "pkcs12_maker.hpp"

#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#ifndef HALVERN_DEV_VENDOR_DIR
// Folder holding the default server certificate and key when the build names none: the working
// directory.
#define HALVERN_DEV_VENDOR_DIR "."
#endif

namespace {

using nlohmann::json;
namespace data = halvern::dev_vendor::data;

// Command-line settings; refresh_ttl defaults to seven days in seconds.
struct Options {
  int port = 8443;
  int certificates = data::kDefaultCertificates;
  long long refresh_ttl = 7 * 24 * 3600;
  std::string cert = std::string(HALVERN_DEV_VENDOR_DIR) + "/server.pem";
  std::string key = std::string(HALVERN_DEV_VENDOR_DIR) + "/server-key.pem";
  bool exit_with_stdin = false;
};

// Draws bytes from RAND_bytes and writes each as two lowercase hex digits, high nibble first, so
// the text is twice the byte count; e.g. 32 gives the 64-character JWT key.
std::string random_hex(std::size_t bytes) {
  std::vector<unsigned char> raw(bytes);
  RAND_bytes(raw.data(), static_cast<int>(raw.size()));
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

// The buffer fits padded base64 plus its NUL. The text is trimmed to the count EVP_EncodeBlock
// returns, stripped of = padding, and + and / become - and _, the unpadded URL-safe form JWT parts
// use. For example, 4 bytes encode to 8 characters, and 6 remain once the two = are gone.
std::string base64url(const std::string& bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return out;
}

// Turns each %XX with two hex digits into that byte and keeps every other character as it is,
// including a % not followed by two hex digits; e.g. a%2Fb becomes a/b.
std::string percent_decode(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() + 0 && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// Wall-clock seconds since the epoch, used for the JWT iat and exp and for refresh expiry.
long long now_seconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One scripted reaction for a path, used once and then removed. It may hold, delay, drop or
// half-send the answer, or replace its status and body.
struct FaultStep {
  std::optional<int> status;
  std::optional<std::string> body;
  int delay_ms = 0;
  bool drop = false;
  bool cut_head = false;
  bool cut_body = false;
  std::optional<std::string> location;
  std::optional<std::string> hold;  // answer only once a test releases this name
};

// Tokens of one sign-in. access and refresh are the keys into the two session maps, and
// refresh_exp is the refresh expiry in epoch seconds.
struct Session {
  std::string user_id;
  std::string access;
  std::string crypto;
  std::string refresh;
  long long refresh_exp = 0;
};

// A demo user whose password and reset flag start from the demo data and can change while the
// vendor runs.
struct User {
  data::DemoUser demo;
  std::string password;
  bool redefinir = false;
};

// One demo certificate. dto is the JSON that the list and detail requests return; the password,
// name and organisation feed its PKCS #12 file.
struct Certificado {
  json dto;
  std::string password;
  std::string common_name;
  std::string organisation;
  std::optional<std::string> pkcs12;  // made at start, or on first request for large sets
};

class Vendor {
 public:
  // The HMAC key for refresh tokens is fresh random hex on each start.
  explicit Vendor(const Options& options) : options_(options), jwt_key_(random_hex(32)) {
    for (const auto& demo : data::kUsers) users_.push_back(User{demo, std::string(demo.password), demo.redefinir_senha_no_login});
    json list = json::array();
    for (int i = 1; i <= options.certificates; ++i) {
      Certificado cert;
      const std::string id = data::certificado_id(i, options.certificates);
      const std::string cliente = "Cliente Demo " + std::to_string(i) + " Ltda";
      // e.g. i = 1 gives 10000000007919 and i = 2 gives 10000000015838.
      const std::string cnpj = std::to_string(10000000000000LL + i * 7919LL);
      cert.common_name = cliente + ":" + cnpj;
      cert.organisation = "ICP-Brasil";
      cert.password = random_hex(8);
      // Every fifth certificate has a null client code, and the others get C plus 1000 + i; e.g. i
      // = 1 gives C1001.
      json codigo = (i % 5 == 0) ? json(nullptr) : json("C" + std::to_string(1000 + i));
      char vencimento[16];
      // Month is 1 + i % 12 and day is 1 + i % 28, so every value is a real day; e.g. i = 13 gives
      // month 02, day 14.
      std::snprintf(vencimento, sizeof vencimento, "2027-%02d-%02d", 1 + i % 12, 1 + i % 28);
      cert.dto = json{{"id", id},
                      {"filename", id + ".pfx"},
                      {"nome", "e-CNPJ A1 " + cliente},
                      {"vencimento", vencimento},
                      {"subject", "CN=" + cert.common_name + ", O=" + cert.organisation},
                      {"cliente", json{{"codigo", codigo}, {"nomeRazaoSocial", cliente}}}};
      list.push_back(cert.dto);
      // The position is taken before the push, so it equals the new element's index in
      // certificados_.
      index_[id] = certificados_.size();
      certificados_.push_back(std::move(cert));
    }
    // The list answer is serialised once here; list_body_ is not rebuilt later.
    list_body_ = list.dump();
    // Sets of up to 100 certificates get their files at start; larger sets make each file on its
    // first download in serve.
    if (options.certificates <= 100) {
      for (auto& cert : certificados_) cert.pkcs12 = make_file(cert);
    }
  }

  // Routes every request. Control paths skip recording and faults. Other requests are recorded,
  // then the path's next scripted step, if there is one, may hold, delay, drop or replace the
  // answer before normal serving. Every branch returns true.
  bool handle(const httplib::Request& req, httplib::Response& res) {
    // Prefers the raw target over the parsed path. The query after ? is cut off for matching,
    // while record keeps the full target.
    const std::string target = req.target.empty() ? req.path : req.target;
    const std::string path = target.substr(0, target.find('?'));
    if (path.rfind("/__control/", 0) == 0) {
      control(req, res, path);
      return true;
    }
    record(req, target);
    const auto step = next_fault(path);
    // Hold comes before delay, so a held request's delay counts from its release.
    if (step && step->hold) hold_until_released(*step->hold);
    if (step && step->delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(step->delay_ms));
    // Drop shuts the socket down with no answer. Cut head first writes part of a head and closes
    // TLS, then shuts the socket down as well.
    if (step && (step->drop || step->cut_head)) {
      if (step->cut_head) send_cut_head(req);
      drop_connection(req);
      res.status = 500;
      return true;
    }
    // A step with a status or a body replaces the normal answer: status defaults to 200, and
    // location is sent only here. A step with neither, such as a plain delay, falls through to
    // normal serving.
    if (step && (step->status || step->body)) {
      res.status = step->status.value_or(200);
      if (step->body) res.set_content(*step->body, "application/json");
      if (step->location) res.set_header("Location", *step->location);
    } else {
      serve(req, res, path);
    }
    // cut_body applies to either answer, scripted or served.
    if (step && step->cut_body) cut_body(res);
    return true;
  }

 private:
  static void reply_json(httplib::Response& res, int status, const std::string& body) {
    res.status = status;
    res.set_content(body, "application/json");
  }
  // Error answers are a JSON object with a single message field.
  static void refuse(httplib::Response& res, int status, const char* message) {
    reply_json(res, status, json{{"message", message}}.dump());
  }

  // A failed PKCS #12 build is logged and gives an empty string. Callers store it, so that
  // certificate is then served as an empty file without a second attempt.
  std::string make_file(const Certificado& cert) {
    auto file = halvern::dev_vendor::make_pkcs12(cert.common_name, cert.organisation, cert.password);
    if (!file) {
      std::cerr << "dev-vendor: " << file.error() << "\n";
      return {};
    }
    return *file;
  }

  // Builds an HS256 JWT: the base64url header and payload are joined by a dot, HMAC-SHA256 with
  // jwt_key_ is taken over that text, and the base64url MAC is appended after another dot. jti
  // makes two tokens made in the same second for the same user differ.
  std::string make_refresh_token(const std::string& user_id, long long exp) {
    const std::string header = base64url(R"({"alg":"HS256","typ":"JWT"})");
    const std::string payload =
        base64url(json{{"sub", user_id}, {"iat", now_seconds()}, {"exp", exp}, {"jti", random_hex(8)}}.dump());
    const std::string signing_input = header + "." + payload;
    unsigned char mac[EVP_MAX_MD_SIZE];
    unsigned int mac_length = 0;
    HMAC(EVP_sha256(), jwt_key_.data(), static_cast<int>(jwt_key_.size()),
         reinterpret_cast<const unsigned char*>(signing_input.data()), signing_input.size(), mac, &mac_length);
    return signing_input + "." + base64url(std::string(reinterpret_cast<char*>(mac), mac_length));
  }

  // Called with the mutex held.
  json open_session(const std::string& user_id) {
    // Access and crypto tokens are random text with at. and ct. prefixes; only the refresh token
    // is a JWT. The same Session is stored under both its access and its refresh token, so either
    // lookup reaches it.
    auto session = std::make_shared<Session>();
    session->user_id = user_id;
    session->access = "at." + random_hex(24);
    session->crypto = "ct." + random_hex(24);
    session->refresh_exp = now_seconds() + options_.refresh_ttl;
    session->refresh = make_refresh_token(user_id, session->refresh_exp);
    by_access_[session->access] = session;
    by_refresh_[session->refresh] = session;
    return json{{"accessToken", session->access},
                {"refreshToken", session->refresh},
                {"cryptoToken", session->crypto}};
  }
  // Removes both lookups. A caller still holding the shared_ptr can keep reading the Session,
  // which the refresh path relies on.
  void close_session(const std::shared_ptr<Session>& session) {
    by_access_.erase(session->access);
    by_refresh_.erase(session->refresh);
  }

  // Takes the text after the seven-character Bearer prefix and finds its session; a missing
  // header, another scheme or an unknown token gives null.
  std::shared_ptr<Session> bearer_session(const httplib::Request& req) {
    const std::string header = req.get_header_value("Authorization");
    if (header.rfind("Bearer ", 0) != 0) return nullptr;
    auto it = by_access_.find(header.substr(7));
    return it == by_access_.end() ? nullptr : it->second;
  }
  // Linear search of the demo users by id.
  User* user_of(const Session& session) {
    for (auto& user : users_) {
      if (user.demo.id == session.user_id) return &user;
    }
    return nullptr;
  }

  // Any body that json::parse rejects, an empty one included, gives no value.
  static std::optional<json> body_json(const httplib::Request& req) {
    try {
      return json::parse(req.body);
    } catch (const json::exception&) {
      return std::nullopt;
    }
  }
  // Gives the field only when the body is an object and the key holds a string; a number or null
  // counts as missing.
  static std::optional<std::string> text_field(const json& body, const char* key) {
    if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return std::nullopt;
    return body[key].get<std::string>();
  }

  // Holds the mutex for the whole answer, so sessions, users and certificate files are changed by
  // one request at a time.
  void serve(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    std::lock_guard lock(mutex_);
    if (path == "/public/app/latest") {
      // No newer release than the program's own; tests script an offer through /__control/faults.
      if (req.method != "GET") return refuse(res, 405, "method not allowed");
      return reply_json(res, 200,
                        json{{"version", "1.0.0"}, {"notes", ""}, {"pub_date", "2026-01-01T00:00:00Z"},
                             {"platforms", json::object()}}
                            .dump());
    }
    if (path == "/app/auth/sign-in") {
      if (req.method != "POST") return refuse(res, 405, "method not allowed");
      auto body = body_json(req);
      auto org = body ? text_field(*body, "orgCodigo") : std::nullopt;
      auto login = body ? text_field(*body, "login") : std::nullopt;
      auto password = body ? text_field(*body, "password") : std::nullopt;
      // All three fields must be strings, the org code must equal kOrgCodigo, and the user must be
      // active; any failure gives the same 401 without saying which part failed.
      if (!org || !login || !password) return refuse(res, 400, "bad request");
      for (auto& user : users_) {
        if (*org == data::kOrgCodigo && *login == user.demo.login && *password == user.password && user.demo.ativo) {
          return reply_json(res, 200, open_session(std::string(user.demo.id)).dump());
        }
      }
      return refuse(res, 401, "invalid credentials");
    }
    if (path == "/app/auth/refresh-token" || path == "/app/auth/logout") {
      if (req.method != "POST") return refuse(res, 405, "method not allowed");
      auto body = body_json(req);
      auto token = body ? text_field(*body, "refreshToken") : std::nullopt;
      if (!token) return refuse(res, 400, "bad request");
      auto it = by_refresh_.find(*token);
      if (it == by_refresh_.end()) return refuse(res, 401, "unknown refresh token");
      auto session = it->second;
      // The session is closed before expiry is checked, so an expired refresh token is removed too
      // and a second try gets unknown rather than expired. Logout answers 204 with the session
      // gone.
      close_session(session);
      if (path == "/app/auth/logout") {
        res.status = 204;
        return;
      }
      // e.g. with --refresh-ttl 0 the expiry equals the sign-in second, so every refresh is
      // refused as expired.
      if (session->refresh_exp <= now_seconds()) return refuse(res, 401, "refresh token expired");
      // A successful refresh opens a new session for the same user with new access, crypto and
      // refresh tokens; the old access token stops working as well.
      return reply_json(res, 200, open_session(session->user_id).dump());
    }
    // Every remaining /app/ path needs a known bearer token; paths outside /app/ fall through to
    // the final 404.
    auto session = bearer_session(req);
    if (path.rfind("/app/", 0) == 0 && !session) return refuse(res, 401, "unauthorized");
    if (path == "/app/user/me") {
      if (req.method != "GET") return refuse(res, 405, "method not allowed");
      const User* user = user_of(*session);
      return reply_json(res, 200,
                        json{{"id", user->demo.id},
                             {"ativo", user->demo.ativo},
                             {"nome", user->demo.nome},
                             {"login", user->demo.login},
                             {"orgId", data::kOrgId},
                             {"redefinirSenhaNoLogin", user->redefinir}}
                            .dump());
    }
    if (path == "/app/user/pass-change") {
      if (req.method != "PUT") return refuse(res, 405, "method not allowed");
      // A password change also needs the session's crypto token in X-Crypto-Token. It clears the
      // reset flag, so /app/user/me then reports false.
      if (req.get_header_value("X-Crypto-Token") != session->crypto) return refuse(res, 403, "crypto token required");
      auto body = body_json(req);
      auto password = body ? text_field(*body, "password") : std::nullopt;
      if (!password || password->empty()) return refuse(res, 400, "password rejected");
      User* user = user_of(*session);
      user->password = *password;
      user->redefinir = false;
      res.status = 204;
      return;
    }
    if (path == "/app/certificado") {
      if (req.method != "GET") return refuse(res, 405, "method not allowed");
      return reply_json(res, 200, list_body_);
    }
    const std::string prefix = "/app/certificado/";
    if (path.rfind(prefix, 0) == 0) {
      if (req.method != "GET") return refuse(res, 405, "method not allowed");
      std::vector<std::string> segments;
      std::string rest = path.substr(prefix.size());
      // Splits the rest of the path at every slash and keeps empty segments; e.g. abc/password
      // gives abc and password, and abc/ gives abc and an empty segment, which ends in 404.
      for (std::size_t start = 0;;) {
        const auto slash = rest.find('/', start);
        segments.push_back(rest.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) break;
        start = slash + 1;
      }
      // Only the first segment is percent-decoded before the id lookup, and more than two segments
      // is 404.
      auto it = index_.find(percent_decode(segments[0]));
      if (it == index_.end() || segments.size() > 2) return refuse(res, 404, "not found");
      Certificado& cert = certificados_[it->second];
      // One segment returns the certificate's dto. password also needs the crypto token, and file
      // sends the PKCS #12 bytes, making them on first use.
      if (segments.size() == 1) return reply_json(res, 200, cert.dto.dump());
      if (segments[1] == "password") {
        if (req.get_header_value("X-Crypto-Token") != session->crypto) return refuse(res, 403, "crypto token required");
        return reply_json(res, 200, json{{"password", cert.password}}.dump());
      }
      if (segments[1] == "file") {
        if (!cert.pkcs12) cert.pkcs12 = make_file(cert);
        res.status = 200;
        res.set_content(*cert.pkcs12, "application/x-pkcs12");
        return;
      }
    }
    refuse(res, 404, "not found");
  }

  // Logs each non-control request for /__control/requests: the method, the target with its query,
  // chosen headers (null when absent), the body and a steady-clock time in seconds. The time is
  // read before the lock is taken.
  void record(const httplib::Request& req, const std::string& target) {
    auto optional_header = [&](const char* name) {
      return req.has_header(name) ? json(req.get_header_value(name)) : json(nullptr);
    };
    const double at = std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    std::lock_guard lock(mutex_);
    requests_.push_back(json{{"method", req.method},
                             {"target", target},
                             {"authorization", optional_header("Authorization")},
                             {"cryptoToken", optional_header("X-Crypto-Token")},
                             {"contentType", optional_header("Content-Type")},
                             {"accept", optional_header("Accept")},
                             {"userAgent", optional_header("User-Agent")},
                             {"acceptEncoding", optional_header("Accept-Encoding")},
                             {"body", req.body},
                             {"at", at}});
  }

  // Keeps the request waiting, with its connection open, until the name is released (or every hold
  // is, by a reset of the faults).
  void hold_until_released(const std::string& name) {
    // Takes the reset epoch and the name's release count, counts itself as held and wakes any
    // /__control/held waiter, then sleeps until the count or the epoch moves. So a release frees
    // only requests already held, and every one of them; e.g. two requests held under one name
    // both go on after a single release.
    std::unique_lock lock(mutex_);
    const auto epoch = hold_epoch_;
    const auto releases = releases_[name];
    ++held_[name];
    held_changed_.notify_all();
    held_changed_.wait(lock, [&] { return releases_[name] != releases || hold_epoch_ != epoch; });
    // The name is erased when its count reaches zero, so /__control/held sees only names that have
    // a waiting request.
    if (--held_[name] == 0) held_.erase(name);
  }

  // Pops the first step queued for this exact path. Each step is used once, and an emptied queue
  // stays in the map until a reset.
  std::optional<FaultStep> next_fault(const std::string& path) {
    std::lock_guard lock(mutex_);
    auto it = faults_.find(path);
    if (it == faults_.end() || it->second.empty()) return std::nullopt;
    FaultStep step = it->second.front();
    it->second.pop_front();
    return step;
  }

  // Closes the request's connection before any answer: the accepted socket is the one whose peer
  // is the request's remote address and port.
  void drop_connection(const httplib::Request& req) {
    // Scans the process's open descriptors for an IPv4 socket whose peer port equals the request's
    // remote port and shuts it down in both directions. The standard descriptors are skipped, and
    // so are the . and .. entries, which atoi reads as 0. The descriptor itself is left open.
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return;
    while (dirent* entry = readdir(dir)) {
      const int fd = std::atoi(entry->d_name);
      if (fd <= 2) continue;
      sockaddr_in peer{};
      socklen_t length = sizeof peer;
      if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) != 0 || peer.sin_family != AF_INET) continue;
      if (ntohs(peer.sin_port) == req.remote_port) shutdown(fd, SHUT_RDWR);
    }
    closedir(dir);
  }

  // The start of a 200 answer's head, then a clean TLS close: the client reads an orderly end of
  // the stream in the middle of a header line.
  static void send_cut_head(const httplib::Request& req) {
    // sizeof kHead - 1 sends the text without its terminating NUL.
    static constexpr char kHead[] = "HTTP/1.1 200 OK\r\nContent-Type: applic";
    // Without an SSL object nothing is written.
    auto* ssl = const_cast<SSL*>(req.ssl);
    if (ssl == nullptr) return;
    SSL_write(ssl, kHead, static_cast<int>(sizeof kHead - 1));
    SSL_shutdown(ssl);
  }

  static void cut_body(httplib::Response& res) {
    // Moves the body aside and serves it through a content provider that announces the full
    // length, writes only half and returns false, so the stream ends early. A body shorter than 2
    // bytes is announced as 2. For example, a 10-byte body announces 10 and sends 5.
    auto body = std::make_shared<std::string>(std::move(res.body));
    res.body.clear();
    const std::string type = res.get_header_value("Content-Type");
    const std::size_t length = body->size() < 2 ? 2 : body->size();
    res.set_content_provider(length, type.empty() ? "application/json" : type,
                             [body](std::size_t, std::size_t, httplib::DataSink& sink) {
                               sink.write(body->data(), body->size() / 2);
                               return false;  // ends the connection before the announced length
                             });
  }

  // Handles test scripting under the mutex: queuing fault steps, resetting faults and holds,
  // waiting for or releasing a held name, and reading or clearing the request log.
  void control(const httplib::Request& req, httplib::Response& res, const std::string& path) {
    std::unique_lock lock(mutex_);
    if (path == "/__control/faults" && req.method == "POST") {
      auto body = body_json(req);
      if (!body || !body->is_object() || !(*body)["path"].is_string() || !(*body)["steps"].is_array()) {
        return refuse(res, 400, "expected {\"path\": ..., \"steps\": [...]}");
      }
      auto& queue = faults_[(*body)["path"].get<std::string>()];
      // Steps are appended after any already queued for the path, so two posts for one path play
      // in order; keys left out keep the step's defaults.
      for (const auto& s : (*body)["steps"]) {
        FaultStep step;
        if (s.contains("status")) step.status = s["status"].get<int>();
        if (s.contains("body")) step.body = s["body"].get<std::string>();
        step.delay_ms = s.value("delayMs", 0);
        step.drop = s.value("drop", false);
        step.cut_head = s.value("cutHead", false);
        step.cut_body = s.value("cutBody", false);
        if (s.contains("location")) step.location = s["location"].get<std::string>();
        if (s.contains("hold")) step.hold = s["hold"].get<std::string>();
        queue.push_back(step);
      }
      res.status = 204;
      return;
    }
    if (path == "/__control/faults" && req.method == "DELETE") {
      // A reset drops every queued step and bumps hold_epoch_, which frees every held request
      // whatever its name.
      faults_.clear();
      ++hold_epoch_;
      held_changed_.notify_all();
      res.status = 204;
      return;
    }
    // Answers once a request is held under the name (204), or after a while without one (404).
    if (path == "/__control/held" && req.method == "GET" && req.has_param("name")) {
      const std::string name = req.get_param_value("name");
      // The wait gives up the mutex while it sleeps, which the holding request needs in order to
      // register itself.
      const bool held = held_changed_.wait_for(lock, std::chrono::seconds(20), [&] { return held_.count(name) > 0; });
      res.status = held ? 204 : 404;
      return;
    }
    if (path == "/__control/release" && req.method == "POST" && req.has_param("name")) {
      // Each release raises the name's counter and frees every request held under it at that
      // moment; with nothing held, it only raises the count.
      ++releases_[req.get_param_value("name")];
      held_changed_.notify_all();
      res.status = 204;
      return;
    }
    // The log comes back as a single JSON array in arrival order.
    if (path == "/__control/requests" && req.method == "GET") return reply_json(res, 200, json(requests_).dump());
    if (path == "/__control/requests" && req.method == "DELETE") {
      requests_.clear();
      res.status = 204;
      return;
    }
    refuse(res, 404, "unknown control request");
  }

  Options options_;
  std::string jwt_key_;
  std::mutex mutex_;
  std::vector<User> users_;
  std::vector<Certificado> certificados_;
  // Certificate id to position in certificados_.
  std::unordered_map<std::string, std::size_t> index_;
  std::string list_body_;
  // Both maps point to the same Session objects, and close_session removes an entry from each.
  std::unordered_map<std::string, std::shared_ptr<Session>> by_access_;
  std::unordered_map<std::string, std::shared_ptr<Session>> by_refresh_;
  // Queued steps per exact path, oldest first.
  std::map<std::string, std::deque<FaultStep>> faults_;
  std::vector<json> requests_;
  // Signals changes to held_, releases_ and hold_epoch_; held requests and /__control/held wait on
  // it.
  std::condition_variable held_changed_;
  std::map<std::string, int> held_;     // requests waiting under each name
  std::map<std::string, std::uint64_t> releases_;  // each release lets the requests then held go on
  std::uint64_t hold_epoch_ = 0;        // a reset of the faults releases every hold

};

// A flag that takes a value consumes the next argument. A flag at the end with no value, an
// unknown flag, a port outside 0 to 65535 or a negative certificate count gives no options.
// Numbers are read with atoi, so text that is not a number reads as 0; e.g. --port abc means an
// ephemeral port.
std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // value advances i past the argument it consumes, so the loop's ++i moves on to the next flag.
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    std::optional<std::string> v;
    if (arg == "--port" && (v = value())) {
      options.port = std::atoi(v->c_str());
    } else if (arg == "--certificates" && (v = value())) {
      options.certificates = std::atoi(v->c_str());
    } else if (arg == "--refresh-ttl" && (v = value())) {
      options.refresh_ttl = std::atoll(v->c_str());
    } else if (arg == "--cert" && (v = value())) {
      options.cert = *v;
    } else if (arg == "--key" && (v = value())) {
      options.key = *v;
    } else if (arg == "--exit-with-stdin") {
      options.exit_with_stdin = true;
    } else {
      return std::nullopt;
    }
  }
  if (options.port < 0 || options.port > 65535 || options.certificates < 0) return std::nullopt;
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  // SIGPIPE is ignored, so writing to a connection the peer has closed gives an error instead of
  // ending the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto options = parse_options(argc, argv);
  if (!options) {
    std::cerr << "usage: halvern-dev-vendor [--port N] [--certificates N] [--refresh-ttl SECONDS] "
                 "[--cert PEM] [--key PEM] [--exit-with-stdin]\n";
    return 2;
  }
  if (options->exit_with_stdin) {
    // A test that starts the vendor holds its standard input open; when the test ends, however it
    // ends, the input closes and the vendor goes with it.
    std::thread([] {
      char buffer[64];
      // read gives 0 at end of input and -1 on error, and both end the loop; _exit leaves without
      // running destructors or flushing streams.
      while (read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
      }
      _exit(0);
    }).detach();
  }
  // The vendor is built before the server, so any PKCS #12 files made at start are ready before
  // the listening line is printed.
  Vendor vendor(*options);
  httplib::SSLServer server(options->cert.c_str(), options->key.c_str());
  if (!server.is_valid()) {
    std::cerr << "dev-vendor: cannot load the TLS certificate " << options->cert << " and key " << options->key << "\n";
    return 1;
  }
  server.set_tcp_nodelay(true);
  // A client may reuse one connection for up to 100000 requests, each wait between them lasting at
  // most 30 seconds.
  server.set_keep_alive_max_count(100000);
  server.set_keep_alive_timeout(30);
  // Every method and path goes through the vendor's own routing, which reads the raw target.
  const auto route = [&vendor](const httplib::Request& req, httplib::Response& res) { vendor.handle(req, res); };
  // The .* pattern matches every path for each of these methods, so they all reach handle.
  server.Get(".*", route);
  server.Post(".*", route);
  server.Put(".*", route);
  server.Delete(".*", route);
  server.Patch(".*", route);
  // Without SO_REUSEPORT (cpp-httplib's default sets it), a second vendor on a taken port fails to
  // listen instead of silently sharing the port with the first.
  server.set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  int port = options->port;
  if (port == 0) {
    // Port 0 lets the system pick a port, and the chosen number comes back; a failed bind gives a
    // value that is not positive.
    port = server.bind_to_any_port("127.0.0.1");
  } else if (!server.bind_to_port("127.0.0.1", port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "dev-vendor: cannot listen on 127.0.0.1:" << options->port << "\n";
    return 1;
  }
  // std::endl flushes, so a parent reading the pipe sees the line before listening blocks.
  std::cout << "listening on https://127.0.0.1:" << port << std::endl;
  // listen_after_bind serves until the server stops; its result picks exit code 0 or 1.
  return server.listen_after_bind() ? 0 : 1;
}
