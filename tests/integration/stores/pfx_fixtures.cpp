/*
 * Builds keys, certificates and PFX files for the store tests. The openssl command line handles
 * ordinary keys, certificates and exports, while the OpenSSL PKCS#12 API assembles files with a
 * chosen bag order or a scrypt-encrypted key. restate_scrypt rewrites the scrypt numbers or key
 * function stated in an encoded algorithm without redoing the encryption, which lets a file claim
 * a cost it was never made with. Every shell command goes through shell_quote and run_command, and
 * fingerprint turns a PEM certificate into the colon-free SHA-1 text the store returns as a
 * thumbprint.
 */
#include "pfx_fixtures.hpp"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

namespace halvern::test {

// The text is wrapped in single quotes, and each single quote inside is written as close, escaped
// quote, reopen. For example, it's becomes 'it'\''s', so spaces and other shell characters pass
// through literally.
std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (const char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  return out + "'";
}

std::string run_command(const std::string& command, bool may_fail) {
  // stderr is discarded so tool chatter never mixes into the parsed output; stdout is read to the
  // end.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen((command + " 2>/dev/null").c_str(), "r"), ::pclose);
  if (!pipe) {
    ADD_FAILURE() << "cannot start: " << command;
    return {};
  }
  std::string out;
  std::array<char, 4096> buf{};
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), pipe.get())) > 0) out.append(buf.data(), n);
  // release hands the stream to this pclose so it is closed once and its exit status kept.
  const int status = ::pclose(pipe.release());
  // A failing command records a non-fatal test failure and yields an empty string, unless may_fail
  // asks for its output anyway.
  if (status != 0 && !may_fail) {
    ADD_FAILURE() << "command failed (" << status << "): " << command;
    return {};
  }
  return out;
}

PfxFixtures::PfxFixtures(std::filesystem::path dir) : dir_(std::move(dir)) {}

CertFiles PfxFixtures::make_cert(const std::string& name, const std::string& key_alg, const CertFiles* issuer,
                                 bool is_ca) {
  // The subject's common name is "Halvern " plus the given name, and keys and certificates are
  // written as name.key and name.pem in the folder.
  CertFiles files{dir_ / (name + ".pem"), dir_ / (name + ".key"), "Halvern " + name};
  const auto q = [](const std::filesystem::path& p) { return shell_quote(p.string()); };
  // "rsa" selects a 2048-bit RSA key, and any other value selects an EC key on prime256v1.
  const std::string keyopt =
      key_alg == "rsa" ? "-newkey rsa:2048" : "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1";
  const std::string ext = is_ca ? "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=keyCertSign,cRLSign"
                                : "-addext basicConstraints=CA:FALSE";
  // With no issuer the certificate is self-signed in one step; otherwise a request is made and
  // then signed with the issuer's key.
  if (!issuer) {
    run_command("openssl req -x509 " + keyopt + " -nodes -keyout " + q(files.key) + " -out " + q(files.cert) +
                " -subj " + shell_quote("/O=Halvern Tests/CN=" + files.subject_cn) + " -days 2 " + ext);
  } else {
    const auto csr = dir_ / (name + ".csr");
    run_command("openssl req -new " + keyopt + " -nodes -keyout " + q(files.key) + " -out " + q(csr) +
                " -subj " + shell_quote("/O=Halvern Tests/CN=" + files.subject_cn) + " " + ext);
    // -copy_extensions copy carries the basicConstraints and keyUsage from the request into the
    // certificate, so CA status survives the signing step.
    run_command("openssl x509 -req -in " + q(csr) + " -CA " + q(issuer->cert) + " -CAkey " + q(issuer->key) +
                " -set_serial 0x" + std::to_string(std::hash<std::string>{}(name) % 1000000007) +
                " -days 2 -copy_extensions copy -out " + q(files.cert));
  }
  return files;
}

std::filesystem::path PfxFixtures::export_pfx(const std::string& name, const CertFiles& keyed,
                                              const std::vector<CertFiles>& extra, const std::string& password,
                                              const std::string& friendly_name, bool legacy) {
  const auto out = dir_ / (name + ".pfx");
  std::string command = "openssl pkcs12 -export -in " + shell_quote(keyed.cert.string()) + " -inkey " +
                        shell_quote(keyed.key.string()) + " -passout " + shell_quote("pass:" + password) +
                        " -out " + shell_quote(out.string());
  // An empty friendly name leaves out -name, which is how the unnamed fixture gets no nickname in
  // the file.
  if (!friendly_name.empty()) command += " -name " + shell_quote(friendly_name);
  if (legacy) command += " -legacy";
  // Extra certificates are concatenated into one PEM file and handed to -certfile, so they land in
  // the file in the order given.
  if (!extra.empty()) {
    const auto chain = dir_ / (name + ".chain.pem");
    std::ofstream chain_out(chain);
    for (const auto& c : extra) chain_out << std::ifstream(c.cert).rdbuf();
    chain_out.close();
    command += " -certfile " + shell_quote(chain.string());
  }
  run_command(command);
  return out;
}

std::filesystem::path PfxFixtures::export_pfx_without_keys(const std::string& name,
                                                           const std::vector<CertFiles>& certs,
                                                           const std::string& password) {
  const auto all = dir_ / (name + ".certs.pem");
  {
    std::ofstream out(all);
    for (const auto& c : certs) out << std::ifstream(c.cert).rdbuf();
  }
  const auto out = dir_ / (name + ".pfx");
  // -nokeys writes certificate bags only, so the result has no private key at all.
  run_command("openssl pkcs12 -export -nokeys -in " + shell_quote(all.string()) + " -passout " +
              shell_quote("pass:" + password) + " -out " + shell_quote(out.string()));
  return out;
}

namespace {

// Adapts a C free function so unique_ptr can own OpenSSL objects.
template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};

// Returns null if the file cannot be opened or parsed; the caller owns the certificate.
X509* read_cert(const std::filesystem::path& path) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new_file(path.c_str(), "r"));
  return bio ? PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

// Returns null on failure, and the caller owns the key. No password callback is given, so only
// unencrypted PEM keys are read.
EVP_PKEY* read_key(const std::filesystem::path& path) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new_file(path.c_str(), "r"));
  return bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr;
}

// Writes the assembled file and frees what went into it.
void write_and_free(const std::filesystem::path& out, PKCS12* p12, STACK_OF(PKCS7)* safes,
                    STACK_OF(PKCS12_SAFEBAG)* cert_bags, STACK_OF(PKCS12_SAFEBAG)* key_bags) {
  std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>> bio(BIO_new_file(out.c_str(), "wb"));
  // i2d_PKCS12_bio returns 1 on success; the file is closed when bio leaves scope.
  EXPECT_EQ(i2d_PKCS12_bio(bio.get(), p12), 1);
  PKCS12_free(p12);
  sk_PKCS7_pop_free(safes, PKCS7_free);
  sk_PKCS12_SAFEBAG_pop_free(cert_bags, PKCS12_SAFEBAG_free);
  sk_PKCS12_SAFEBAG_pop_free(key_bags, PKCS12_SAFEBAG_free);
}

}  // namespace

// Bags keep the order given. All certificate bags go into one safe encrypted under the password,
// while keys become password-protected bags in a separate safe. A friendly name is set on both the
// certificate bag and its key bag, and a SHA-256 MAC covers the whole file.
std::filesystem::path PfxFixtures::assemble_pfx(const std::string& name, const std::vector<Bag>& bags,
                                                const std::string& password) {
  const char* pass = password.c_str();
  STACK_OF(PKCS12_SAFEBAG)* cert_bags = nullptr;
  STACK_OF(PKCS12_SAFEBAG)* key_bags = nullptr;
  std::vector<X509*> certs;
  std::vector<EVP_PKEY*> keys;
  for (const auto& bag : bags) {
    X509* cert = read_cert(bag.cert->cert);
    EXPECT_NE(cert, nullptr);
    certs.push_back(cert);
    PKCS12_SAFEBAG* cb = PKCS12_add_cert(&cert_bags, cert);
    if (!bag.friendly_name.empty()) PKCS12_add_friendlyname(cb, bag.friendly_name.c_str(), -1);
    if (bag.with_key) {
      EVP_PKEY* key = read_key(bag.cert->key);
      EXPECT_NE(key, nullptr);
      keys.push_back(key);
      // The key bag is encrypted on its own under the password, so the safe holding it below is
      // not encrypted again (-1).
      PKCS12_SAFEBAG* kb = PKCS12_add_key(&key_bags, key, 0, PKCS12_DEFAULT_ITER, NID_aes_256_cbc, pass);
      if (!bag.friendly_name.empty()) PKCS12_add_friendlyname(kb, bag.friendly_name.c_str(), -1);
    }
  }
  STACK_OF(PKCS7)* safes = nullptr;
  EXPECT_NE(PKCS12_add_safe(&safes, cert_bags, NID_aes_256_cbc, PKCS12_DEFAULT_ITER, pass), 0);
  // With no keyed bag, the file holds only the certificate safe.
  if (key_bags) {
    EXPECT_NE(PKCS12_add_safe(&safes, key_bags, -1, 0, nullptr), 0);
  }
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  EXPECT_NE(p12, nullptr);
  EXPECT_EQ(PKCS12_set_mac(p12, pass, -1, nullptr, 0, PKCS12_DEFAULT_ITER, EVP_sha256()), 1);

  const auto out = dir_ / (name + ".pfx");
  write_and_free(out, p12, safes, cert_bags, key_bags);
  // The certificates and keys read above are freed only after the file is written.
  for (auto* c : certs) X509_free(c);
  for (auto* k : keys) EVP_PKEY_free(k);
  return out;
}

// Decodes the PBES2 parameters, then the scrypt parameters inside the key function, and overwrites
// N, r and p. It re-encodes the inner structure first, because the outer encoding embeds it. Salt,
// key length and the encrypted data are left as they were, so the stated cost can differ from the
// cost actually used. A failed ASSERT returns early and leaves the parameters as they stood.
void restate_scrypt(X509_ALGOR* pbes2, ScryptCost claimed, const char* keyfunc_oid) {
  std::unique_ptr<PBE2PARAM, Deleter<PBE2PARAM, PBE2PARAM_free>> pbe2(
      static_cast<PBE2PARAM*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbes2->parameter)));
  ASSERT_TRUE(pbe2);
  X509_ALGOR* keyfunc = pbe2->keyfunc;
  std::unique_ptr<SCRYPT_PARAMS, Deleter<SCRYPT_PARAMS, SCRYPT_PARAMS_free>> scrypt(
      static_cast<SCRYPT_PARAMS*>(ASN1_TYPE_unpack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), keyfunc->parameter)));
  ASSERT_TRUE(scrypt);
  ASSERT_EQ(ASN1_INTEGER_set_uint64(scrypt->costParameter, claimed.n), 1);
  ASSERT_EQ(ASN1_INTEGER_set_uint64(scrypt->blockSize, claimed.r), 1);
  ASSERT_EQ(ASN1_INTEGER_set_uint64(scrypt->parallelizationParameter, claimed.p), 1);
  ASSERT_TRUE(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(SCRYPT_PARAMS), scrypt.get(), &keyfunc->parameter));
  if (keyfunc_oid) {
    ASN1_OBJECT* oid = OBJ_txt2obj(keyfunc_oid, 1);
    ASSERT_NE(oid, nullptr);
    // The key function owns its identifier, so the old one is freed before the new one takes its
    // place.
    ASN1_OBJECT_free(keyfunc->algorithm);
    keyfunc->algorithm = oid;
  }
  ASSERT_TRUE(ASN1_TYPE_pack_sequence(ASN1_ITEM_rptr(PBE2PARAM), pbe2.get(), &pbes2->parameter));
}

// Encrypts the key of keyed with scrypt at the made_with cost, then optionally restates the cost
// or the key function inside the encrypted key bag. The file has no MAC; the certificate safe is
// not encrypted, and the key bag carries no friendly name. On a failure it records a test failure
// and returns the path anyway, possibly with no file written.
std::filesystem::path PfxFixtures::assemble_scrypt_pfx(const std::string& name, const CertFiles& keyed,
                                                       const std::string& password, ScryptCost made_with,
                                                       std::optional<ScryptCost> claimed,
                                                       const char* keyfunc_oid) {
  const auto out = dir_ / (name + ".pfx");
  std::unique_ptr<X509, Deleter<X509, X509_free>> cert(read_cert(keyed.cert));
  std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>> key(read_key(keyed.key));
  EXPECT_TRUE(cert && key);
  if (!cert || !key) return out;

  X509_ALGOR* algorithm =
      PKCS5_pbe2_set_scrypt(EVP_aes_256_cbc(), nullptr, 0, nullptr, made_with.n, made_with.r, made_with.p);
  EXPECT_NE(algorithm, nullptr);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key.get());
  // Takes the algorithm only when it succeeds.
  X509_SIG* shrouded = PKCS8_set0_pbe(password.c_str(), -1, p8, algorithm);
  // p8 is freed on both paths, since the encrypted result does not keep it.
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (!shrouded) {
    X509_ALGOR_free(algorithm);
    ADD_FAILURE() << "cannot encrypt the key of " << name;
    return out;
  }
  if (claimed || keyfunc_oid) {
    X509_ALGOR* stated = nullptr;
    // X509_SIG_getm yields the algorithm inside the encrypted key, so restate_scrypt edits the
    // bag's own parameters in place.
    X509_SIG_getm(shrouded, &stated, nullptr);
    restate_scrypt(stated, claimed.value_or(made_with), keyfunc_oid);
  }

  STACK_OF(PKCS12_SAFEBAG)* cert_bags = nullptr;
  EXPECT_NE(PKCS12_add_cert(&cert_bags, cert.get()), nullptr);
  // This stack is created explicitly because the key bag is built separately and pushed onto it,
  // unlike the certificate bag, which PKCS12_add_cert adds to a stack of its own making.
  STACK_OF(PKCS12_SAFEBAG)* key_bags = sk_PKCS12_SAFEBAG_new_null();
  // The bag takes ownership of the encrypted key, so shrouded is freed with key_bags and not on
  // its own.
  PKCS12_SAFEBAG* key_bag = PKCS12_SAFEBAG_create0_pkcs8(shrouded);
  EXPECT_NE(key_bag, nullptr);
  sk_PKCS12_SAFEBAG_push(key_bags, key_bag);
  STACK_OF(PKCS7)* safes = nullptr;
  EXPECT_NE(PKCS12_add_safe(&safes, cert_bags, -1, 0, nullptr), 0);
  EXPECT_NE(PKCS12_add_safe(&safes, key_bags, -1, 0, nullptr), 0);
  PKCS12* p12 = PKCS12_add_safes(safes, 0);
  EXPECT_NE(p12, nullptr);

  write_and_free(out, p12, safes, cert_bags, key_bags);
  return out;
}

std::string PfxFixtures::fingerprint(const std::filesystem::path& pem) {
  // openssl prints a label, "=", and colon-separated hex such as "AB:CD:...". The loop keeps what
  // follows "=" and drops colons and the newline, giving "ABCD...". Without an "=", the whole
  // output is kept, minus colons and newlines.
  std::string out = run_command("openssl x509 -in " + shell_quote(pem.string()) + " -noout -fingerprint -sha1");
  const auto eq = out.find('=');
  std::string hex;
  for (std::size_t i = eq == std::string::npos ? 0 : eq + 1; i < out.size(); ++i) {
    if (out[i] != ':' && out[i] != '\n') hex.push_back(out[i]);
  }
  return hex;
}

}  // namespace halvern::test
