/*
 * Drives LocalCertStore::install and uninstall against a fresh NSS database for each test, using
 * PFX files that files() builds once for the whole run. Each test checks the thumbprint or error
 * text returned, then reads the store back through certutil (nicknames and key lines) and through
 * the captured info log. Cases cover bag order, chains, missing keys, bad passwords and files,
 * costly or unknown key derivation, nickname rules, store folder placement and permissions, and
 * concurrent calls. A global environment removes the fixture folder once all tests end.
 */
#include "nss_store_fixture.hpp"
#include "pfx_fixtures.hpp"
#include "stores/stores_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <regex>
#include <thread>

namespace halvern::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::SizeIs;
using stores::LocalCertStore;

// Matches a reason followed by an eight-digit upper-case hex code in parentheses, or the bare code
// alone. Tests strip a known prefix first and then match the rest, so they hold whatever reason
// text the library gives.
const std::regex kErrorText(R"(.+ \(0x[0-9A-F]{8}\)|0x[0-9A-F]{8})");
// This holds a space and non-ASCII letters, and it goes through shell quoting into openssl as well
// as into install; every fixture export and install uses it unless a case passes another password.
const std::string kPassword = "s3gr3d0 çç";

// Keys, certificates and PFX files for the whole run: made once, in a folder removed at the end.
struct Files {
  std::filesystem::path dir;
  // root is a self-signed CA and inter is a CA signed by root. end and second are leaf
  // certificates signed by inter, and rsa is a self-signed RSA leaf with no chain.
  CertFiles root, inter, end, second, rsa;
  std::filesystem::path chain_default;    // openssl default: end (keyed) + intermediate + root
  std::filesystem::path keyed_last;       // root, intermediate, then the keyed end certificate
  std::filesystem::path two_keyed;        // second (keyed), end (keyed)
  std::filesystem::path no_key;           // end + intermediate, no keys
  std::filesystem::path rsa_legacy;       // RC2/3DES
  std::filesystem::path rsa_default;      // AES-256, PBKDF2
  std::filesystem::path empty_password;   // end with its key, empty password
  std::filesystem::path unnamed;          // end with its key, no friendly name
  std::filesystem::path costly_mac;       // MAC and bags claim 8,388,607 derivation rounds
  std::filesystem::path costly_bags;      // no MAC; the encrypted bags and the key claim as much
  std::filesystem::path costly_key;       // no MAC, certificates in the clear; the key claims as much
  std::filesystem::path scrypt_key;       // no MAC; the key under scrypt N = 2^14, r = 8, p = 1
  std::filesystem::path scrypt_costly;    // the same, claiming N = 1024, r = 8, p = 4000
  std::filesystem::path unknown_kdf;      // the same, under a key function that is neither PBKDF2 nor scrypt
};

// Exports with 65,536 rounds (the DER integer 01 00 00), then raises every count to 7F FF FF in
// place: the same length, so the file stays well-formed while asking for a long derivation.
std::filesystem::path export_costly_pfx(const std::filesystem::path& dir, const std::string& name,
                                        const CertFiles& keyed, const std::string& options) {
  const auto out = dir / (name + ".pfx");
  // 65,536 is chosen so that each count encodes in three content bytes, matching the patched value
  // byte for byte; options adds flags such as -nomac to pick which structures carry a count.
  run_command("openssl pkcs12 -export -iter 65536 " + options + " -in " +
              shell_quote(keyed.cert.string()) + " -inkey " + shell_quote(keyed.key.string()) + " -passout " +
              shell_quote("pass:" + kPassword) + " -out " + shell_quote(out.string()));
  std::ifstream in(out, std::ios::binary);
  std::string der((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both patterns are five bytes: the INTEGER tag, a length of 3, and three content bytes.
  const std::string from("\x02\x03\x01\x00\x00", 5), to("\x02\x03\x7f\xff\xff", 5);
  int patched = 0;
  // The search resumes just past the bytes it replaced, so a patch is never found again, and
  // patched counts each replacement made.
  for (auto at = der.find(from); at != std::string::npos; at = der.find(from, at + to.size()), ++patched)
    der.replace(at, from.size(), to);
  // With no match, the file would still ask for only 65,536 rounds and could not stand for a
  // costly file, so the run stops.
  if (patched == 0) std::abort();
  std::ofstream(out, std::ios::binary | std::ios::trunc) << der;
  return out;
}

const Files& files() {
  // A function-local static is built once, on the first call from any test; C++ makes that first
  // initialisation happen once even if several threads call at the same time, and every later call
  // returns the same Files.
  static const Files f = [] {
    Files f;
    std::string tmpl = (std::filesystem::temp_directory_path() / "halvern-pfx-XXXXXX").string();
    // mkdtemp rewrites the trailing XXXXXX inside the buffer, which is why the string's writable
    // data is passed. Without a folder no fixture can be made, so the run aborts.
    if (!::mkdtemp(tmpl.data())) std::abort();
    f.dir = tmpl;
    PfxFixtures make(f.dir);
    f.root = make.make_cert("Root", "ec", nullptr, true);
    f.inter = make.make_cert("Intermediate", "ec", &f.root, true);
    f.end = make.make_cert("Cliente", "ec", &f.inter);
    f.second = make.make_cert("Segundo", "ec", &f.inter);
    f.rsa = make.make_cert("RSA", "rsa");
    // The keyed end certificate goes in through openssl's own export, with the intermediate and
    // root appended as extra certificates.
    f.chain_default = make.export_pfx("chain", f.end, {f.inter, f.root}, kPassword, "Cliente Final", false);
    // Bags keep the listed order, so the only keyed bag comes after both issuers.
    f.keyed_last = make.assemble_pfx(
        "keyed-last", {{&f.root, false, ""}, {&f.inter, false, ""}, {&f.end, true, "Cliente Final"}}, kPassword);
    f.two_keyed = make.assemble_pfx("two-keyed", {{&f.second, true, "Segundo"}, {&f.end, true, "Cliente Final"}},
                                    kPassword);
    f.no_key = make.export_pfx_without_keys("no-key", {f.end, f.inter}, kPassword);
    f.rsa_legacy = make.export_pfx("rsa-legacy", f.rsa, {}, kPassword, "RSA Legado", true);
    f.rsa_default = make.export_pfx("rsa-default", f.rsa, {}, kPassword, "RSA Atual", false);
    f.empty_password = make.export_pfx("empty-password", f.end, {}, "", "Sem Senha", false);
    f.unnamed = make.export_pfx("unnamed", f.end, {}, kPassword, "", false);
    // An empty options string keeps the MAC, so the MAC count is patched along with the bag
    // counts.
    f.costly_mac = export_costly_pfx(f.dir, "costly-mac", f.end, "");
    f.costly_bags = export_costly_pfx(f.dir, "costly-bags", f.end, "-nomac -certpbe AES-256-CBC");
    f.costly_key = export_costly_pfx(f.dir, "costly-key", f.end, "-nomac");
    // The product 2^14 x 8 x 1 = 2^17 stays under the 2^23 bound, so this file is expected to
    // import.
    f.scrypt_key = make.assemble_scrypt_pfx("scrypt-key", f.end, kPassword, {1 << 14, 8, 1});
    // The key is really encrypted with 2^10, 8, 1. Only the stated numbers change, to 1024 x 8 x
    // 4000 = 32,768,000, which is above 2^23 = 8,388,608.
    f.scrypt_costly =
        make.assemble_scrypt_pfx("scrypt-costly", f.end, kPassword, {1 << 10, 8, 1}, ScryptCost{1 << 10, 8, 4000});
    // With no claimed cost, the stated numbers stay as made and only the key function identifier
    // is replaced.
    f.unknown_kdf = make.assemble_scrypt_pfx("unknown-kdf", f.end, kPassword, {1 << 10, 8, 1}, std::nullopt,
                                             "1.2.840.113549.1.5.14");  // PBMAC1: not a key function
    return f;
  }();
  return f;
}

class CleanupFiles : public ::testing::Environment {
 public:
  // Runs once after every test. Errors go to ec, so a folder that cannot be removed does not fail
  // the run.
  void TearDown() override {
    std::error_code ec;
    if (!files().dir.empty()) std::filesystem::remove_all(files().dir, ec);
  }
};
// The registration runs during static initialisation, before main runs the tests, and googletest
// owns the environment object from then on.
const auto* const kCleanup = ::testing::AddGlobalTestEnvironment(new CleanupFiles);

using LocalCertStoreTest = NssStoreTest;

TEST_F(LocalCertStoreTest, InstallsOnlyTheKeyedCertificateOfAChain) {
  // Both files hold the same end certificate with its key, in opposite bag orders, so each install
  // must return the end thumbprint.
  for (const auto& pfx : {files().chain_default, files().keyed_last}) {
    SCOPED_TRACE(pfx.filename().string());
    auto print = LocalCertStore::install(pfx, kPassword);
    ASSERT_TRUE(print) << print.error();
    EXPECT_EQ(*print, PfxFixtures::fingerprint(files().end.cert));
    EXPECT_THAT(cert_nicknames(), ElementsAre("Cliente Final"));  // no issuer landed in the store
    EXPECT_EQ(stored_fingerprint("Cliente Final"), *print);
    EXPECT_THAT(key_lines(), SizeIs(1));
  }
  // Each install writes these three info lines in this order, and installing the same certificate
  // again writes all three again. The thumbprint line carries the same text that install returns.
  EXPECT_THAT(info_lines(), ElementsAre("(LocalCertStore::install) PFX carregado no store temporário",
                                        "(LocalCertStore::install) thumbprint=" + PfxFixtures::fingerprint(files().end.cert),
                                        "(LocalCertStore::install) certificado adicionado ao repositório MY",
                                        "(LocalCertStore::install) PFX carregado no store temporário",
                                        "(LocalCertStore::install) thumbprint=" + PfxFixtures::fingerprint(files().end.cert),
                                        "(LocalCertStore::install) certificado adicionado ao repositório MY"));
  EXPECT_THAT(log_err(), IsEmpty());
}

TEST_F(LocalCertStoreTest, FirstKeyedCertificateInBagOrderIsChosen) {
  // second's bag comes before end's, and both carry keys; only the first one is installed, so
  // end's nickname is absent.
  auto print = LocalCertStore::install(files().two_keyed, kPassword);
  ASSERT_TRUE(print) << print.error();
  EXPECT_EQ(*print, PfxFixtures::fingerprint(files().second.cert));
  EXPECT_THAT(cert_nicknames(), ElementsAre("Segundo"));
}

TEST_F(LocalCertStoreTest, PfxWithoutKeysLeavesTheStoreUnchanged) {
  auto print = LocalCertStore::install(files().no_key, kPassword);
  ASSERT_FALSE(print);
  EXPECT_EQ(print.error(), "Nenhum certificado com chave privada encontrado no PFX");
  EXPECT_THAT(cert_nicknames(), IsEmpty());
  EXPECT_THAT(key_lines(), IsEmpty());
}

TEST_F(LocalCertStoreTest, ImportFailuresStopBeforeAnything) {
  const auto garbage = home() / "garbage.pfx";
  std::ofstream(garbage) << "not a pfx at all";
  // The cases are a wrong password on the default and the legacy file, an empty password on a file
  // that has one, and a file that is not PFX data. Each must fail in the import step with the
  // prefix and a well-formed error text.
  for (const auto& [pfx, password] : std::vector<std::pair<std::filesystem::path, std::string>>{
           {files().chain_default, "wrong"}, {files().rsa_legacy, "wrong"}, {files().chain_default, ""},
           {garbage, kPassword}}) {
    SCOPED_TRACE(pfx.filename().string() + " / " + password);
    auto print = LocalCertStore::install(pfx, password);
    ASSERT_FALSE(print);
    const std::string prefix = "PFXImportCertStore falhou: ";
    ASSERT_EQ(print.error().rfind(prefix, 0), 0u) << print.error();
    EXPECT_TRUE(std::regex_match(print.error().substr(prefix.size()), kErrorText)) << print.error();
  }
  // This pins the full text for one case, so the reason wording and its code appear as the import
  // reports them.
  EXPECT_EQ(LocalCertStore::install(files().chain_default, "wrong").error(),
            "PFXImportCertStore falhou: mac verify failure (0x11800071)");
  // A file that asks for a long derivation is refused before it can hold the import.
  for (const auto& [costly, reason] : std::vector<std::pair<std::filesystem::path, std::string>>{
           {files().costly_mac, "unsupported number of rounds"},
           {files().costly_bags, "unsupported number of rounds"},
           {files().costly_key, "unsupported number of rounds"},
           {files().scrypt_costly, "unsupported number of rounds"},
           {files().unknown_kdf, "unsupported key derivation function"}}) {
    SCOPED_TRACE(costly.filename().string());
    // All five files are well-formed and the password is right; only the stated cost or key
    // function makes them fail.
    auto print = LocalCertStore::install(costly, kPassword);
    ASSERT_FALSE(print);
    EXPECT_THAT(print.error(), HasSubstr("PFXImportCertStore falhou: " + reason + " (0x"));
  }
  EXPECT_THAT(info_lines(), IsEmpty());
  // No info line and no database folder means every failure here happened before the store was
  // opened.
  EXPECT_FALSE(std::filesystem::exists(db_dir()));  // the store was never opened
}

TEST_F(LocalCertStoreTest, MissingFileGivesTheFileSystemText) {
  // A missing path and a directory both fail before any PFX parsing; the text is the OS message
  // with its error number, not the import prefix.
  auto print = LocalCertStore::install(home() / "absent.pfx", kPassword);
  ASSERT_FALSE(print);
  EXPECT_EQ(print.error(), "No such file or directory (os error 2)");
  auto dir = LocalCertStore::install(home(), kPassword);
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error(), "Is a directory (os error 21)");
}

TEST_F(LocalCertStoreTest, DefaultAndLegacyFilesBothImport) {
  struct Case {
    std::filesystem::path pfx;
    std::string password, nickname;
    const CertFiles* cert;
  };
  // The cases run in order on one store. The legacy file's certificate was already stored by the
  // first case as "RSA Atual". The scrypt file carries the end key without a friendly name and
  // follows the empty-password file, which stored that certificate as "Sem Senha". So the store
  // ends with two certificates and two keys.
  for (const auto& c : {Case{files().rsa_default, kPassword, "RSA Atual", &files().rsa},
                        Case{files().rsa_legacy, kPassword, "RSA Atual", &files().rsa},
                        Case{files().empty_password, "", "Sem Senha", &files().end},
                        Case{files().scrypt_key, kPassword, "Sem Senha", &files().end}}) {
    SCOPED_TRACE(c.pfx.filename().string());
    auto print = LocalCertStore::install(c.pfx, c.password);
    ASSERT_TRUE(print) << print.error();
    EXPECT_EQ(*print, PfxFixtures::fingerprint(c.cert->cert));
    // A certificate already in the store keeps the nickname it has.
    EXPECT_EQ(stored_fingerprint(c.nickname), *print);
  }
  EXPECT_THAT(cert_nicknames(), SizeIs(2));
  EXPECT_THAT(key_lines(), SizeIs(2));
}

TEST_F(LocalCertStoreTest, NicknameFallsBackToTheSubject) {
  // The unnamed file has no friendly name, so the nickname becomes the subject's common name,
  // which make_cert sets to "Halvern " plus the name it was given.
  auto print = LocalCertStore::install(files().unnamed, kPassword);
  ASSERT_TRUE(print) << print.error();
  EXPECT_THAT(cert_nicknames(), ElementsAre("Halvern Cliente"));
}

TEST_F(LocalCertStoreTest, InstallingTwiceKeepsOneCopy) {
  // The second install finds the same certificate and returns the same thumbprint without adding a
  // copy or a second key.
  auto first = LocalCertStore::install(files().chain_default, kPassword);
  auto second = LocalCertStore::install(files().chain_default, kPassword);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(*first, *second);
  EXPECT_THAT(cert_nicknames(), ElementsAre("Cliente Final"));
  EXPECT_THAT(key_lines(), SizeIs(1));
}

TEST_F(LocalCertStoreTest, UninstallRemovesTheCertificateAndKeepsItsKey) {
  auto print = LocalCertStore::install(files().chain_default, kPassword);
  ASSERT_TRUE(print) << print.error();
  std::string lower = *print;
  // Uninstall is given the lower-case form, so a match must not depend on letter case.
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });

  auto removed = LocalCertStore::uninstall(lower);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_THAT(cert_nicknames(), IsEmpty());
  // The certificate is gone, but certutil -K still lists its key under the old nickname.
  EXPECT_THAT(key_lines(), ElementsAre(HasSubstr("Cliente Final")));

  // The second attempt uses the original case and fails with the not-found text that quotes the
  // thumbprint as given.
  auto again = LocalCertStore::uninstall(*print);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "Certificado com thumbprint '" + *print + "' não encontrado no repositório");
  EXPECT_THAT(info_lines(), SizeIs(3));  // uninstall writes no line of its own
}

TEST_F(LocalCertStoreTest, CertificateRemovedByHandIsNotFound) {
  auto print = LocalCertStore::install(files().chain_default, kPassword);
  ASSERT_TRUE(print) << print.error();
  // The certificate is deleted by nickname with NSS's own tool, behind the store's back.
  run_command("certutil -D -d " + shell_quote("sql:" + db_dir().string()) + " -n 'Cliente Final'");
  ASSERT_THAT(cert_nicknames(), IsEmpty());
  auto removed = LocalCertStore::uninstall(*print);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Certificado com thumbprint '" + *print + "' não encontrado no repositório");
}

TEST_F(LocalCertStoreTest, UninstallOfAnEmptyTextFindsNothing) {
  // An empty thumbprint goes through the same lookup and gets the not-found text with empty
  // quotes.
  auto removed = LocalCertStore::uninstall("");
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Certificado com thumbprint '' não encontrado no repositório");
}

TEST_F(LocalCertStoreTest, ExistingPkiFolderIsTheStore) {
  // A database already present at ~/.pki/nssdb, made with an empty password, takes precedence over
  // the default folder.
  const auto pki = home() / ".pki" / "nssdb";
  std::filesystem::create_directories(pki);
  run_command("certutil -N -d " + shell_quote("sql:" + pki.string()) + " --empty-password");
  auto print = LocalCertStore::install(files().chain_default, kPassword);
  ASSERT_TRUE(print) << print.error();
  EXPECT_THAT(cert_nicknames(pki), ElementsAre("Cliente Final"));
  EXPECT_FALSE(std::filesystem::exists(db_dir()));
}

TEST_F(LocalCertStoreTest, NewStoreFolderIsPrivate) {
  ASSERT_TRUE(LocalCertStore::install(files().chain_default, kPassword));
  const auto perms = std::filesystem::status(db_dir()).permissions();
  // Masking with perms::all keeps only the permission bits, so this demands exactly owner read,
  // write and execute and nothing for group or others.
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
}

TEST_F(LocalCertStoreTest, StoreThatCannotBeCreatedGivesTheOpenTexts) {
  // A regular file where the data folder should be: no one, root included, can make the store there.
  const auto blocker = home() / "not-a-folder";
  // SetUp unsets XDG_DATA_HOME again before the next test, so this redirection lasts only for this
  // test.
  std::ofstream(blocker) << "x";
  ::setenv("XDG_DATA_HOME", blocker.c_str(), 1);

  auto print = LocalCertStore::install(files().chain_default, kPassword);
  ASSERT_FALSE(print);
  const std::string install_prefix = "CertOpenSystemStoreW falhou: ";
  ASSERT_EQ(print.error().rfind(install_prefix, 0), 0u) << print.error();
  EXPECT_TRUE(std::regex_match(print.error().substr(install_prefix.size()), kErrorText)) << print.error();
  // The PFX still loads, writing its first info line, before opening the store fails; no
  // thumbprint line follows.
  EXPECT_THAT(info_lines(), ElementsAre("(LocalCertStore::install) PFX carregado no store temporário"));

  // Uninstall opens the store first, so it fails with its own prefix before looking for any
  // thumbprint.
  auto removed = LocalCertStore::uninstall(PfxFixtures::fingerprint(files().end.cert));
  ASSERT_FALSE(removed);
  const std::string uninstall_prefix = "Falha ao abrir o repositório MY: ";
  ASSERT_EQ(removed.error().rfind(uninstall_prefix, 0), 0u) << removed.error();
  EXPECT_TRUE(std::regex_match(removed.error().substr(uninstall_prefix.size()), kErrorText)) << removed.error();
}

TEST_F(LocalCertStoreTest, StoreFolderWithoutWriteAccessGivesTheOpenText) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes through folder permissions";
  std::filesystem::create_directories(db_dir());
  // Owner read and execute without write lets the folder be listed but not changed; TearDown
  // restores owner_all so the folder can be removed.
  std::filesystem::permissions(db_dir(), std::filesystem::perms::owner_read | std::filesystem::perms::owner_exec);
  auto print = LocalCertStore::install(files().chain_default, kPassword);
  ASSERT_FALSE(print);
  EXPECT_EQ(print.error().rfind("CertOpenSystemStoreW falhou: ", 0), 0u) << print.error();
}

TEST_F(LocalCertStoreTest, ConcurrentCallsFromSeveralThreads) {
  // One client object is shared by all threads; each thread writes only to its own failures slot,
  // so the vectors need no lock.
  const stores::StoresClient stores;
  const std::vector<std::filesystem::path> pfxs{files().chain_default, files().two_keyed, files().rsa_default};
  std::vector<std::string> failures[3];
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        for (int round = 0; round < 3; ++round) {
          auto print = stores.install(pfxs[t], kPassword);
          if (!print) failures[t].push_back(print.error());
        }
      });
    }
  }
  for (const auto& f : failures) EXPECT_THAT(f, IsEmpty());
  // Three certificates remain: end from the chain file, second from the two-keyed file and the RSA
  // certificate, each installed three times.
  EXPECT_THAT(cert_nicknames(), SizeIs(3));

  const std::vector<std::string> prints{PfxFixtures::fingerprint(files().end.cert),
                                        PfxFixtures::fingerprint(files().second.cert),
                                        PfxFixtures::fingerprint(files().rsa.cert)};
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&, t] {
        auto removed = stores.uninstall(prints[t]);
        if (!removed) failures[t].push_back(removed.error());
      });
    }
  }
  for (const auto& f : failures) EXPECT_THAT(f, IsEmpty());
  EXPECT_THAT(cert_nicknames(), IsEmpty());
  // Uninstall removes only certificates, so all three keys remain.
  EXPECT_THAT(key_lines(), SizeIs(3));
}

}  // namespace
}  // namespace halvern::test
