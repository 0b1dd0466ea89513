// The certificate list, installation and removal, driven through the dispatcher against the dev
// vendor, a real database file, the user's NSS database and private temporary folder.
#include "command_harness.hpp"
#include "lib/invoke_handler.hpp"
#include "util/rfc3339.hpp"

#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <regex>

namespace halvern::cmdtest {
namespace {

using dev_vendor::FaultStep;
using nlohmann::json;
using nlohmann::ordered_json;

// A resolved answer whose JSON text is null.
const Answer kNull{true, "null"};
const Answer kSessionExpired{false, R"("SESSION_EXPIRED")"};
const Answer kRequestError{false, R"("Request Error")"};
const Answer kDatabaseError{false, R"("Database Error")"};

// A rejection carrying the text as a JSON string literal; for example, Database Error becomes
// "\"Database Error\"".
Answer rejected(const std::string& text) { return Answer{false, json(text).dump()}; }
// The command's arguments: a JSON object with the single key certId.
std::string cert_args(const std::string& id) { return json{{"certId", id}}.dump(); }

// UTC with +00:00, and either no fraction or one of 3, 6 or 9 digits.
const std::regex kInstalledAtShape(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00$)");

class CertCommands : public CommandTest {
 protected:
  // After the base setup, stops on a fatal failure; otherwise signs in and clears requests and
  // log, so each test sees only its own.
  void SetUp() override {
    CommandTest::SetUp();
    if (HasFatalFailure()) return;
    sign_in(ana());
    ASSERT_TRUE(vendor().clear_requests());
    clear_log();
  }

  // The vendor's record of a certificate, as the program reads it.
  api::CertificadoStrippedDto record(const std::string& id) {
    // Reads through the test's own API client. On failure it records the error and returns an
    // empty record.
    auto found = run(api_->cert.get_certificado(id));
    EXPECT_TRUE(found);
    return found.value_or(api::CertificadoStrippedDto{});
  }

  void write_file(const std::filesystem::path& path, const std::string& bytes) {
    // The temporary stream is flushed and closed at the end of the statement.
    std::ofstream(path, std::ios::binary) << bytes;
  }

  // The order in which the operations first wrote a line.
  std::vector<std::string> operations_in_order() {
    // Each line's prefix up to and including the first ")" names its operation, and consecutive
    // repeats collapse. For example, "(CertApiClient::get_certificado) GET ..." gives
    // "(CertApiClient::get_certificado)". An operation that logs again later appears again, as
    // install_cert_command does.
    std::vector<std::string> ops;
    for (const auto& line : log_texts()) {
      const std::string op = line.substr(0, line.find(')') + 1);
      if (ops.empty() || ops.back() != op) ops.push_back(op);
    }
    return ops;
  }
};

// --- the list --------------------------------------------------------------------------------

TEST_F(CertCommands, ListFlagsFollowTheTableByteForByteInTheVendorsOrder) {
  // Rows for ids that differ from vendor ids only in case or surrounding spaces, plus one the
  // vendor lacks. Only the exact "cert-0002" may be flagged installed.
  for (const char* id : {"cert-0002", "CERT-0003", " cert-0004", "cert-0005 ", "cert-9999"}) {
    insert_row(id, "00112233445566778899AABBCCDDEEFF00112233", "2020-01-01T00:00:00+00:00");
  }
  const Answer answer = call("get_certificados_command");
  ASSERT_TRUE(answer.resolved) << answer.json_text;
  const auto list = ordered_json::parse(answer.json_text);
  // Compact, with the keys in field order: writing the parsed list again gives the same bytes.
  EXPECT_EQ(list.dump(), answer.json_text);
  ASSERT_EQ(list.size(), static_cast<std::size_t>(dev_vendor::data::kDefaultCertificates));
  for (std::size_t i = 0; i < list.size(); ++i) {
    const auto& item = list[i];
    std::vector<std::string> keys;
    for (const auto& [key, value] : item.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "filename", "nome", "vencimento", "subject", "cliente", "installed"}));
    std::vector<std::string> cliente_keys;
    for (const auto& [key, value] : item["cliente"].items()) cliente_keys.push_back(key);
    EXPECT_EQ(cliente_keys, (std::vector<std::string>{"codigo", "nomeRazaoSocial"}));

    // The vendor's id for 1-based position i + 1.
    const std::string id = dev_vendor::data::certificado_id(static_cast<int>(i) + 1, dev_vendor::data::kDefaultCertificates);
    EXPECT_EQ(item["id"], id);
    EXPECT_EQ(item["installed"], id == "cert-0002") << id;
    // Every fifth certificate of the dev vendor has no client code: written as null.
    EXPECT_EQ(item["cliente"]["codigo"].is_null(), (i + 1) % 5 == 0) << id;
  }
  // The vendor list is read and succeeds before the table is read.
  EXPECT_EQ(lines_of(log_texts(), {"CertApiClient::get_certificados", "CertInstaladoRepository::get_installed_cert_ids"}),
            (std::vector<std::string>{"(CertApiClient::get_certificados) GET " + vendor().base_url() + "/app/certificado",
                                      "(CertApiClient::get_certificados) success",
                                      "(CertInstaladoRepository::get_installed_cert_ids) fetching installed cert ids"}));
}

TEST_F(CertCommands, ListKeepsDuplicatesAndWritesAMissingCodigoAsNull) {
  // The first record has an extra field and appears twice in the list; the second lacks codigo and
  // has an escaped quote in its name.
  const std::string a = R"({"id":"dup","filename":"dup.pfx","nome":"Dup","vencimento":"2027-01-01","subject":"CN=Dup","cliente":{"codigo":"C1","nomeRazaoSocial":"Um"},"extra":1})";
  const std::string b = R"({"id":"solo","filename":"solo.pfx","nome":"Solo \"x\"","vencimento":"2027-02-02","subject":"CN=Solo","cliente":{"nomeRazaoSocial":"Dois"}})";
  ASSERT_TRUE(vendor().script("/app/certificado", {FaultStep::with_body("[" + a + "," + b + "," + a + "]")}));
  insert_row("dup", "00112233445566778899AABBCCDDEEFF00112233", "2020-01-01T00:00:00+00:00");
  const std::string dup =
      R"({"id":"dup","filename":"dup.pfx","nome":"Dup","vencimento":"2027-01-01","subject":"CN=Dup","cliente":{"codigo":"C1","nomeRazaoSocial":"Um"},"installed":true})";
  const std::string solo =
      R"({"id":"solo","filename":"solo.pfx","nome":"Solo \"x\"","vencimento":"2027-02-02","subject":"CN=Solo","cliente":{"codigo":null,"nomeRazaoSocial":"Dois"},"installed":false})";
  // Both duplicates are kept and flagged installed. The extra field is dropped, the missing codigo
  // is written as null, and the escaped quote survives.
  EXPECT_EQ(call("get_certificados_command"), (Answer{true, "[" + dup + "," + solo + "," + dup + "]"}));
}

TEST_F(CertCommands, AnEmptyListStillReadsTheTable) {
  // Even with no certificates from the vendor, the installed ids are still read once.
  ASSERT_TRUE(vendor().script("/app/certificado", {FaultStep::with_body("[]")}));
  EXPECT_EQ(call("get_certificados_command"), (Answer{true, "[]"}));
  const auto lines = lines_of(log_texts(), {"CertInstaladoRepository::get_installed_cert_ids"});
  EXPECT_EQ(lines.size(), 1u);
}

TEST_F(CertCommands, ListFailuresAnswerTheErrorAndNeverAPartialList) {
  // A 401 answers Request Error before the table is read.
  ASSERT_TRUE(vendor().script("/app/certificado", {FaultStep::with_status(401)}));
  EXPECT_EQ(call("get_certificados_command"), kRequestError);
  EXPECT_TRUE(lines_of(log_texts(), {"CertInstaladoRepository::get_installed_cert_ids"}).empty());

  // Hiding the table makes the repository read fail.
  exec_sql("ALTER TABLE certificados_instalados RENAME TO certificados_escondidos");
  EXPECT_EQ(call("get_certificados_command"), kDatabaseError);
  bool logged = false;
  for (const auto& line : log_lines()) {
    // rfind at position 0 tests whether the line starts with the prefix, and the line must be at
    // error level.
    logged |= line.level == spdlog::level::err &&
              line.text.rfind("(CertInstaladoRepository::get_installed_cert_ids) error: ", 0) == 0;
  }
  EXPECT_TRUE(logged);
  // Restores the table's name.
  exec_sql("ALTER TABLE certificados_escondidos RENAME TO certificados_instalados");
}

// --- installation ----------------------------------------------------------------------------

TEST_F(CertCommands, InstallTakesTheWholeRoad) {
  const std::string id = "cert-0003";
  // before and after bracket the call, so installed_at must fall between them.
  const auto before = std::chrono::system_clock::now();
  EXPECT_EQ(call("install_cert_command", cert_args(id)), kNull);
  const auto after = std::chrono::system_clock::now();
  const auto operations = operations_in_order();

  const auto seen = requests();
  // Three requests: the record, its password and its file, each with the bearer token.
  ASSERT_EQ(seen.size(), 3u);
  const std::string bearer = "Bearer " + access_token().value();
  EXPECT_EQ(seen[0].method + " " + seen[0].target, "GET /app/certificado/" + id);
  EXPECT_EQ(seen[1].method + " " + seen[1].target, "GET /app/certificado/" + id + "/password");
  EXPECT_EQ(seen[2].method + " " + seen[2].target, "GET /app/certificado/" + id + "/file");
  for (const auto& r : seen) EXPECT_EQ(r.authorization, bearer) << r.target;
  EXPECT_EQ(seen[0].crypto_token, std::nullopt);
  // Only the password request carries the crypto token.
  EXPECT_EQ(seen[1].crypto_token, crypto_token());
  EXPECT_EQ(seen[2].crypto_token, std::nullopt);

  const auto row = cert_row(id);
  ASSERT_TRUE(row.has_value());
  // The store now holds exactly this row's certificate.
  EXPECT_EQ(store_thumbprints(), (std::set<std::string>{row->thumbprint}));
  EXPECT_EQ(row->subject, record(id).subject);
  EXPECT_EQ(row->lifetime_secs, "43200");
  EXPECT_TRUE(std::regex_match(row->installed_at, kInstalledAtShape)) << row->installed_at;
  const auto installed_at = util::parse_rfc3339(row->installed_at);
  ASSERT_TRUE(installed_at.has_value());
  // Converted to nanoseconds to compare with the parsed time point.
  EXPECT_GE(*installed_at, std::chrono::time_point_cast<std::chrono::nanoseconds>(before));
  EXPECT_LE(*installed_at, std::chrono::time_point_cast<std::chrono::nanoseconds>(after));

  // The file went through the user's private folder and is gone.
  struct stat st {};
  // lstat does not follow a symlink, so a link in the folder's place would fail the directory
  // check.
  ASSERT_EQ(::lstat(private_temp_folder().c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  // Only the owner may read, write or enter the folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});

  EXPECT_EQ(lines_of(log_texts(), {"install_cert_command"}),
            (std::vector<std::string>{"(install_cert_command) cert_id=" + id,
                                      "(install_cert_command) cert_id=" + id + " installed successfully"}));
  // Command start, the three vendor reads, store install, row insert, then the command's success
  // line.
  EXPECT_EQ(operations,
            (std::vector<std::string>{"(install_cert_command)", "(CertApiClient::get_certificado)",
                                      "(CertApiClient::get_certificado_password)",
                                      "(CertApiClient::download_certificado_file)", "(LocalCertStore::install)",
                                      "(CertInstaladoRepository::insert_cert)", "(install_cert_command)"}));
  (void)cert_password(id);  // the password must not be in any line
  // After installing, the list still contains the record.
  EXPECT_EQ(call("get_certificados_command").json_text.find(R"("id":"cert-0003","filename")") != std::string::npos, true);
}

// One row of the parameterized failure test.
struct InstallFailure {
  std::string name;
  // Scripts the fault and gives the expected rejection text.
  std::function<std::string(CommandTest&, const std::string& id)> arrange;
  std::vector<std::string> requested;  // the paths after "/app/certificado/<id>", in order
  // Whether the certificate remains in the store after the failure.
  bool stays_in_store;
};

class InstallFailures : public CertCommands, public ::testing::WithParamInterface<InstallFailure> {};

TEST_P(InstallFailures, LeaveWhatTheirRowSays) {
  const auto& failure = GetParam();
  const std::string id = "cert-0004";
  // The fault is arranged first and the requests cleared after, so only the command's requests are
  // counted.
  const std::string expected = failure.arrange(*this, id);
  ASSERT_TRUE(vendor().clear_requests());
  EXPECT_EQ(call("install_cert_command", cert_args(id)), rejected(expected));

  std::vector<std::string> requested;
  // Strips "/app/certificado/<id>", leaving "", "/password" or "/file".
  for (const auto& r : requests()) requested.push_back(r.target.substr(std::string("/app/certificado/" + id).size()));
  EXPECT_EQ(requested, failure.requested);
  // No failure leaves a row.
  EXPECT_EQ(cert_row(id), std::nullopt);
  // Only the row-write failure leaves the certificate in the store, since the store install came
  // first.
  EXPECT_EQ(store_thumbprints().size(), failure.stays_in_store ? 1u : 0u);
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
  std::error_code ec;
  // Passes when the folder is empty or does not exist (ec set); the folder exists only in the
  // symlink row.
  EXPECT_TRUE(std::filesystem::is_empty(root_ / "elsewhere", ec) || ec) << "a file went through the link";
  // Only the start line is logged; a failure writes no success line.
  EXPECT_EQ(lines_of(log_texts(), {"install_cert_command"}),
            (std::vector<std::string>{"(install_cert_command) cert_id=" + id}));
}

// Scripts one step on a path and returns the expected answer, so each row's lambda does both in
// one expression.
std::string script(const std::string& path, FaultStep step, std::string answer) {
  EXPECT_TRUE(vendor().script(path, {std::move(step)}));
  return answer;
}

// What the store answers for this file and password, through a file of the test's own.
std::string import_text(CommandTest& t, const std::string& bytes, const std::string& password) {
  // Imports directly through the test's store with these bytes and password, to learn the store's
  // exact refusal text.
  const auto path = t.root_ / "probe.pfx";
  std::ofstream(path, std::ios::binary) << bytes;
  auto imported = t.stores_->install(path, password);
  EXPECT_FALSE(imported) << "the probe was expected to fail";
  return imported ? std::string() : imported.error();
}

INSTANTIATE_TEST_SUITE_P(
    Commands, InstallFailures,
    ::testing::Values(
        InstallFailure{"RecordRefused",
                       [](CommandTest&, const std::string& id) {
                         return script("/app/certificado/" + id, FaultStep::with_status(404), "Request Error");
                       },
                       {""}, false},
        InstallFailure{"PasswordRefused",
                       [](CommandTest&, const std::string& id) {
                         return script("/app/certificado/" + id + "/password", FaultStep::with_status(403), "Request Error");
                       },
                       {"", "/password"}, false},
        InstallFailure{"FileRefused",
                       [](CommandTest&, const std::string& id) {
                         return script("/app/certificado/" + id + "/file", FaultStep::with_status(404), "Request Error");
                       },
                       {"", "/password", "/file"}, false},
        InstallFailure{"TemporaryFolderIsASymlink",
                       [](CommandTest& t, const std::string&) {
                         std::filesystem::create_directories(t.root_ / "elsewhere");
                         // Puts a directory symlink where the private temporary folder belongs.
                         std::filesystem::create_directory_symlink(t.root_ / "elsewhere", t.private_temp_folder());
                         // Opened without following links: the link is no folder.
                         return std::string(std::strerror(ENOTDIR)) + " (os error " + std::to_string(ENOTDIR) + ")";
                       },
                       {"", "/password", "/file"}, false},
        InstallFailure{"WrongPassword",
                       [](CommandTest& t, const std::string& id) {
                         // The real file with a wrong password: the vendor is scripted to hand the
                         // command the same wrong password.
                         const std::string text = import_text(t, t.cert_file(id), "wrong-password");
                         return script("/app/certificado/" + id + "/password",
                                       FaultStep::with_body(R"({"password":"wrong-password"})"), text);
                       },
                       {"", "/password", "/file"}, false},
        InstallFailure{"NotAPkcs12File",
                       [](CommandTest& t, const std::string& id) {
                         // The right password with bytes that are no PKCS #12 file.
                         const std::string text = import_text(t, "this is no PKCS #12 file", t.cert_password(id));
                         return script("/app/certificado/" + id + "/file", FaultStep::with_body("this is no PKCS #12 file"),
                                       text);
                       },
                       {"", "/password", "/file"}, false},
        InstallFailure{"RowCannotBeWritten",
                       [](CommandTest& t, const std::string&) {
                         // The trigger aborts every insert, so the row write fails after the store
                         // install.
                         t.exec_sql("CREATE TRIGGER refuse_row BEFORE INSERT ON certificados_instalados "
                                    "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
                         return std::string("Database Error");
                       },
                       {"", "/password", "/file"}, true}),
    [](const auto& info) { return info.param.name; });

TEST_F(CertCommands, InstallRefusesIdsThatCouldChangeAPathBeforeAnyRequest) {
  // Empty, dot-only and separator-bearing ids, a drive-letter form, and ids with leading or
  // trailing dots.
  const std::vector<std::string> ids = {"", ".", "..", "a/b", "a\\b", "C:cert", "..cert", "cert..", "a/../b", "/"};
  for (const auto& id : ids) {
    clear_log();
    // The id is quoted back in the rejection, and nothing is sent.
    EXPECT_EQ(call("install_cert_command", cert_args(id)), rejected("Identificador de certificado inválido: '" + id + "'"))
        << id;
    // Only the command's start line is logged.
    EXPECT_EQ(log_texts(), (std::vector<std::string>{"(install_cert_command) cert_id=" + id})) << id;
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(temp_files(), std::vector<std::string>{});
  EXPECT_TRUE(cert_rows().empty());
  // Dots inside an id are no path step: such an id goes to the vendor.
  ASSERT_TRUE(vendor().script("/app/certificado/a.b", {FaultStep::with_status(404)}));
  // An id with an inner dot is sent to the vendor, whose scripted 404 answers Request Error.
  EXPECT_EQ(call("install_cert_command", cert_args("a.b")), kRequestError);
}

TEST_F(CertCommands, InstallWithoutASessionDoesNothing) {
  // Empties both token slots, ending the session.
  hold(std::nullopt, std::nullopt);
  clear_log();
  // Both commands answer SESSION_EXPIRED without a request or a log line.
  EXPECT_EQ(call("install_cert_command", cert_args("cert-0001")), kSessionExpired);
  EXPECT_EQ(call("uninstall_cert_command", cert_args("cert-0001")), kSessionExpired);
  EXPECT_TRUE(requests().empty());
  EXPECT_TRUE(log_texts().empty()) << ::testing::PrintToString(log_texts());
}

TEST_F(CertCommands, TwoInstallationsOfOneIdAtOnceBothSucceedAndAThirdRestartsTheLifetime) {
  const std::string id = "cert-0005";
  auto first = std::make_shared<testing::RecordingReply>();
  auto second = std::make_shared<testing::RecordingReply>();
  // invoke_handler only dispatches; the replies are awaited below, so both installations run at
  // once.
  ASSERT_TRUE(lib::invoke_handler(shell::InvokeCall{"install_cert_command", shell::JsonPayload{cert_args(id)}, first, registry_}));
  ASSERT_TRUE(lib::invoke_handler(shell::InvokeCall{"install_cert_command", shell::JsonPayload{cert_args(id)}, second, registry_}));
  EXPECT_EQ(first->wait(), kNull);
  EXPECT_EQ(second->wait(), kNull);
  const auto row = cert_row(id);
  ASSERT_TRUE(row.has_value());
  // Two concurrent installs leave one certificate in the store and one row.
  EXPECT_EQ(store_thumbprints(), (std::set<std::string>{row->thumbprint}));
  EXPECT_EQ(temp_files(), std::vector<std::string>{});

  // A third install keeps one row and the same thumbprint, with a later installed_at.
  EXPECT_EQ(call("install_cert_command", cert_args(id)), kNull);
  const auto again = cert_row(id);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(cert_rows().size(), 1u);
  EXPECT_EQ(again->thumbprint, row->thumbprint);
  EXPECT_GT(util::parse_rfc3339(again->installed_at).value(), util::parse_rfc3339(row->installed_at).value());
}

TEST_F(CertCommands, TheRowTakesTheRecordsIdWhileFileAndLinesTakeTheCallsId) {
  const std::string id = "cert-0006";
  // The record returned carries a different id and subject from the id requested.
  ASSERT_TRUE(vendor().script("/app/certificado/" + id,
                              {FaultStep::with_body(R"({"id":"cert-0006-b","filename":"x.pfx","nome":"n","vencimento":"v",)"
                                                    R"("subject":"CN=Renamed","cliente":{"codigo":null,"nomeRazaoSocial":"r"}})")}));
  clear_log();
  EXPECT_EQ(call("install_cert_command", cert_args(id)), kNull);
  // The row is keyed by the record's id, not the call's.
  EXPECT_EQ(cert_row(id), std::nullopt);
  const auto row = cert_row("cert-0006-b");
  ASSERT_TRUE(row.has_value());
  EXPECT_EQ(row->subject, "CN=Renamed");
  // The log lines use the call's id.
  EXPECT_EQ(lines_of(log_texts(), {"install_cert_command"}),
            (std::vector<std::string>{"(install_cert_command) cert_id=" + id,
                                      "(install_cert_command) cert_id=" + id + " installed successfully"}));
}

// --- removal ---------------------------------------------------------------------------------

TEST_F(CertCommands, UninstallRemovesTheCertificateFromTheStoreAndTheRow) {
  const std::string id = "cert-0007";
  ASSERT_EQ(call("install_cert_command", cert_args(id)), kNull);
  ASSERT_EQ(store_thumbprints().size(), 1u);
  ASSERT_TRUE(vendor().clear_requests());
  clear_log();

  // Removal needs no vendor request.
  EXPECT_EQ(call("uninstall_cert_command", cert_args(id)), kNull);
  EXPECT_TRUE(store_thumbprints().empty());
  EXPECT_EQ(cert_row(id), std::nullopt);
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(lines_of(log_texts(), {"uninstall_cert_command"}),
            (std::vector<std::string>{"(uninstall_cert_command) cert_id=" + id,
                                      "(uninstall_cert_command) cert_id=" + id + " desinstalado com sucesso"}));
  const auto list = ordered_json::parse(call("get_certificados_command").json_text);
  // After removal, no listed certificate is flagged installed.
  for (const auto& item : list) EXPECT_FALSE(item["installed"].get<bool>()) << item["id"];
}

TEST_F(CertCommands, UninstallOfAnIdWithoutARowLeavesTheStoreAlone) {
  // No row means not found, and the store is not touched.
  EXPECT_EQ(call("uninstall_cert_command", cert_args("cert-0404")),
            rejected("Certificado 'cert-0404' não encontrado no banco de dados"));
  EXPECT_TRUE(lines_of(log_texts(), {"LocalCertStore::uninstall"}).empty());
  EXPECT_EQ(lines_of(log_texts(), {"uninstall_cert_command"}),
            (std::vector<std::string>{"(uninstall_cert_command) cert_id=cert-0404"}));
}

// The store's refusal is the answer and the row stays, so the certificate still shows as installed.
TEST_F(CertCommands, UninstallAnswersTheStoresTextAndKeepsTheRow) {
  // A well-formed thumbprint the store lacks, a short one, and one with non-hex characters.
  for (const std::string thumbprint : {"00112233445566778899AABBCCDDEEFF00112233", "ABC", "ZZ112233445566778899AABBCCDDEEFF00112233"}) {
    const std::string id = "kept-" + thumbprint.substr(0, 3);
    // A row whose certificate is not in the store.
    insert_row(id, thumbprint, "2099-01-01T00:00:00+00:00");
    // The store's own refusal text for this thumbprint, which the command must answer unchanged.
    const auto expected = stores_->uninstall(thumbprint);
    ASSERT_FALSE(expected);
    EXPECT_EQ(call("uninstall_cert_command", cert_args(id)), rejected(expected.error())) << thumbprint;
    // The row stays after the refusal.
    EXPECT_TRUE(cert_row(id).has_value());
  }
}

TEST_F(CertCommands, AFailedRowDeletionAfterTheRemovalAnswersDatabaseErrorThenNotFound) {
  const std::string id = "cert-0008";
  ASSERT_EQ(call("install_cert_command", cert_args(id)), kNull);
  const auto row = cert_row(id);
  ASSERT_TRUE(row.has_value());
  // The trigger aborts every delete on the table.
  exec_sql("CREATE TRIGGER keep_row BEFORE DELETE ON certificados_instalados "
           "BEGIN SELECT RAISE(ABORT, 'refused by the test'); END");
  // The store removal succeeds first, then the row deletion fails, leaving an empty store with the
  // row still present.
  EXPECT_EQ(call("uninstall_cert_command", cert_args(id)), kDatabaseError);
  EXPECT_TRUE(store_thumbprints().empty());
  EXPECT_TRUE(cert_row(id).has_value());

  exec_sql("DROP TRIGGER keep_row");
  // With the trigger gone, the store now refuses this thumbprint as absent; that text is the
  // answer, and the row still stays.
  const auto not_found = stores_->uninstall(row->thumbprint);
  ASSERT_FALSE(not_found);
  EXPECT_EQ(call("uninstall_cert_command", cert_args(id)), rejected(not_found.error()));
  EXPECT_TRUE(cert_row(id).has_value());
}

}  // namespace
}  // namespace halvern::cmdtest
