/*
 * Tests the record readers and writers. Readers take JSON text, or an already parsed nlohmann
 * value, and return either the record or an error text. A record may be an object with its named
 * fields or an array with the fields in order. Extra object keys are ignored, but duplicate keys,
 * missing fields, wrong types and nesting deeper than 128 levels are errors. Error texts give a
 * line and column or a field path and do not repeat the input. Writers produce compact JSON with
 * keys in field order.
 */
#include "api/records.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>

namespace halvern::api {
namespace {

// An empty error_part matches any message, because find("") returns 0. An empty not_in_error skips
// the check that the message does not repeat the input.
struct ReadCase {
  const char* name;
  std::string text;
  bool ok;
  std::string error_part;  // part of the reader's message when it fails
  std::string not_in_error = {};  // input that the message must not repeat
};

class TokensReading : public ::testing::TestWithParam<ReadCase> {};

// Every succeeding row must hold exactly "a", "r" and "c", since a successful read is compared
// with that record. A failing row only needs to contain error_part.
TEST_P(TokensReading, FollowsTheRecordRules) {
  const auto& c = GetParam();
  auto tokens = read_tokens_dto(c.text);
  // On a wrong result the stream shows the error text, or "read" when an error was expected but
  // the read succeeded.
  EXPECT_EQ(tokens.has_value(), c.ok) << (tokens ? "read" : tokens.error());
  if (!c.ok && !tokens) EXPECT_NE(tokens.error().find(c.error_part), std::string::npos) << tokens.error();
  if (!c.not_in_error.empty() && !tokens) {
    EXPECT_EQ(tokens.error().find(c.not_in_error), std::string::npos) << tokens.error();
  }
  if (c.ok && tokens) EXPECT_EQ(*tokens, (TokensDto{"a", "r", "c"}));
}

// The lambda turns each row's name into its test name, so a failure names the case rather than an
// index.
INSTANTIATE_TEST_SUITE_P(
    Cases, TokensReading,
    ::testing::Values(
        ReadCase{"extra_key_ignored", R"({"accessToken":"a","refreshToken":"r","cryptoToken":"c","n":5})", true, ""},
        ReadCase{"extra_nested_value_ignored", R"({"x":{"y":[1,{"z":null}]},"accessToken":"a","refreshToken":"r","cryptoToken":"c"})", true, ""},
        ReadCase{"array_form", R"(["a","r","c"])", true, ""},
        ReadCase{"surrounding_whitespace", " \t\r\n[\"a\",\"r\",\"c\"]\n ", true, ""},
        ReadCase{"missing_crypto", R"({"accessToken":"a","refreshToken":"r"})", false, "missing field `cryptoToken`"},
        ReadCase{"first_missing_in_field_order", R"({"cryptoToken":"c"})", false, "missing field `accessToken`"},
        ReadCase{"duplicate_equal_values", R"({"accessToken":"a","accessToken":"a","refreshToken":"r","cryptoToken":"c"})", false, "duplicate field `accessToken`"},
        ReadCase{"null_text", R"({"accessToken":null,"refreshToken":"r","cryptoToken":"c"})", false, "expected a string"},
        ReadCase{"short_array", R"(["a","r"])", false, "struct TokensDto with 3 elements"},
        ReadCase{"long_array", R"(["a","r","c","d"])", false, "fewer elements in array"},
        ReadCase{"string_value", R"("abc")", false, "expected struct TokensDto"},
        ReadCase{"null_value", "null", false, "expected struct TokensDto"},
        ReadCase{"trailing_characters", R"(["a","r","c"] x)", false, ""},
        ReadCase{"two_values", R"(["a","r","c"] ["a","r","c"])", false, ""},
        ReadCase{"case_matters", R"({"AccessToken":"a","refreshToken":"r","cryptoToken":"c"})", false, "missing field `accessToken`"},
        ReadCase{"not_json", "<html>", false, ""},
        ReadCase{"byte_order_mark", "\xEF\xBB\xBF[\"a\",\"r\",\"c\"]", false,
                 "parse error at line 1, column 1: byte-order mark"},
        ReadCase{"junk_after_nul", std::string("[\"a\",\"r\",\"c\"]\0junk", 18), false,
                 "parse error at line 1, column 14: NUL byte"},
        ReadCase{"nul_at_the_end", std::string("[\"a\",\"r\",\"c\"]\0", 14), false, "NUL byte"},
        ReadCase{"syntax_error_gives_line_and_column_not_input", "{\n \"accessToken\": session-7f3a}", false,
                 "parse error at line 2, column 17: syntax error while parsing value - invalid literal", "session"},
        ReadCase{"unterminated_text_not_repeated", R"({"accessToken":"session-7f3a)", false, "parse error at line 1",
                 "session"},
        ReadCase{"number_too_large_not_repeated", R"(["a","r",1e999])", false,
                 "parse error at line 1, column 10: number out of range", "1e999"},
        ReadCase{"invalid_utf8_not_repeated", "[\"a\",\"r\",\"c\xFF\xFE\"]", false, "ill-formed UTF-8", "\xFF"},
        ReadCase{"wrong_type_names_the_field_not_the_value", R"({"accessToken":"a","refreshToken":"r","cryptoToken":73519})",
                 false, "invalid type: integer, expected a string at `cryptoToken`", "73519"},
        ReadCase{"wrong_type_in_array_form_names_the_field", R"(["a",true,"c"])", false,
                 "invalid type: boolean, expected a string at `refreshToken`"},
        ReadCase{"string_for_record_not_repeated", R"("session-7f3a")", false,
                 "invalid type: string, expected struct TokensDto", "session"}),
    [](const auto& info) { return info.param.name; });

// "true" as a string is rejected: booleans must be JSON literals. Dropping any of the six fields,
// here redefinirSenhaNoLogin, fails the read.
TEST(AppUserReading, BoolsAreLiteralsAndEveryFieldIsRequired) {
  const std::string full =
      R"({"id":"1","ativo":true,"nome":"Ana","login":"ana","orgId":"o","redefinirSenhaNoLogin":false})";
  auto user = read_app_user_dto(full);
  ASSERT_TRUE(user) << user.error();
  EXPECT_EQ(*user, (AppUserDto{"1", true, "Ana", "ana", "o", false}));

  auto missing = read_app_user_dto(R"({"id":"1","ativo":true,"nome":"Ana","login":"ana","orgId":"o"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().find("missing field `redefinirSenhaNoLogin`"), std::string::npos);

  auto string_bool =
      read_app_user_dto(R"({"id":"1","ativo":"true","nome":"Ana","login":"ana","orgId":"o","redefinirSenhaNoLogin":false})");
  ASSERT_FALSE(string_bool);
  EXPECT_NE(string_bool.error().find("expected a boolean"), std::string::npos);
}

// codigo is optional: absent and null read as the same record. Writing always emits the key, with
// null when there is no value. The array form ["C1","ACME"] fills codigo and nomeRazaoSocial in
// that order.
TEST(ClienteReading, AbsentAndNullCodigoAreTheSameAndWriteAsNull) {
  auto absent = read_certificado_stripped_dto_cliente(R"({"nomeRazaoSocial":"ACME"})");
  auto null = read_certificado_stripped_dto_cliente(R"({"codigo":null,"nomeRazaoSocial":"ACME"})");
  ASSERT_TRUE(absent && null);
  EXPECT_EQ(*absent, *null);
  EXPECT_EQ(to_json_text(*absent), R"({"codigo":null,"nomeRazaoSocial":"ACME"})");
  auto given = read_certificado_stripped_dto_cliente(R"(["C1","ACME"])");
  ASSERT_TRUE(given);
  EXPECT_EQ(to_json_text(*given), R"({"codigo":"C1","nomeRazaoSocial":"ACME"})");
}

// The error path starts with the element index and then follows the nested keys. A bad second
// element gives `[1].cliente`, and a wrong codigo type in the third gives `[2].cliente.codigo`.
// "[]" is a valid empty list.
TEST(CertificadoListReading, OneBadElementFailsTheWholeList) {
  const std::string good =
      R"({"id":"1","filename":"f","nome":"n","vencimento":"v","subject":"s","cliente":{"codigo":"c","nomeRazaoSocial":"r"}})";
  const std::string bad =
      R"({"id":"2","filename":"f","nome":"n","vencimento":"v","subject":"s","cliente":{"codigo":"c"}})";
  auto list = read_certificado_stripped_dto_list("[" + good + "," + good + "]");
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(list->size(), 2u);
  auto failed = read_certificado_stripped_dto_list("[" + good + "," + bad + "]");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "missing field `nomeRazaoSocial` at `[1].cliente`");
  auto wrong_codigo = read_certificado_stripped_dto_list("[" + good + "," + good + "," +
                                                         R"({"id":"3","filename":"f","nome":"n","vencimento":"v",)"
                                                         R"("subject":"s","cliente":{"codigo":7,"nomeRazaoSocial":"r"}}])");
  ASSERT_FALSE(wrong_codigo);
  EXPECT_EQ(wrong_codigo.error(), "invalid type: integer, expected a string at `[2].cliente.codigo`");
  auto empty = read_certificado_stripped_dto_list("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  // The positional form nests: cliente is itself the array [null,"r"], and the null codigo reads
  // as no value.
  auto nested_array = read_certificado_stripped_dto(R"(["1","f","n","v","s",[null,"r"]])");
  ASSERT_TRUE(nested_array) << nested_array.error();
  EXPECT_FALSE(nested_array->cliente.codigo.has_value());
}

// The reader refuses a repeated key outright instead of keeping either copy.
TEST(PasswordReading, DuplicateKeyIsAnErrorEvenWithEqualValues) {
  auto twice = read_password_dto(R"({"password":"x","password":"x"})");
  ASSERT_FALSE(twice);
  EXPECT_NE(twice.error().find("duplicate field `password`"), std::string::npos);
}

// exp must be a JSON integer that fits int64. 9223372036854775808 is one past INT64_MAX and fails.
// Exponent or decimal forms fail even when the value is whole, and so do strings, null and a
// missing exp. [42] is the positional form.
TEST(ClaimsReading, ExpIsASigned64BitIntegerOnly) {
  struct Case {
    std::string text;
    bool ok;
    std::int64_t exp;
  };
  const Case cases[] = {
      {R"({"exp":1700000000,"sub":"u"})", true, 1700000000},
      {R"({"exp":-5})", true, -5},
      {R"({"exp":9223372036854775807})", true, INT64_MAX},
      {R"({"exp":-9223372036854775808})", true, INT64_MIN},
      {R"([42])", true, 42},
      {R"({"exp":9223372036854775808})", false, 0},
      {R"({"exp":1.7e9})", false, 0},
      {R"({"exp":1700000000.0})", false, 0},
      {R"({"exp":"1700000000"})", false, 0},
      {R"({"exp":null})", false, 0},
      {R"({})", false, 0},
  };
  for (const auto& c : cases) {
    auto claims = read_claims(c.text);
    EXPECT_EQ(claims.has_value(), c.ok) << c.text;
    if (c.ok && claims) EXPECT_EQ(claims->exp, c.exp) << c.text;
  }
  auto not_object = read_claims(R"("x")");
  ASSERT_FALSE(not_object);
  EXPECT_NE(not_object.error().find("struct Claims"), std::string::npos);
  // The message for "[]" says Claims expects one positional element.
  auto empty_array = read_claims("[]");
  ASSERT_FALSE(empty_array);
  EXPECT_NE(empty_array.error().find("struct Claims with 1 element"), std::string::npos);
}

// nested(d) counts the outer object plus d-1 arrays, so its depth is d. For example, nested(3) is
// {"exp":1,"x":[[]]}, which is 3 levels. 128 levels pass and 129 fail. 200000 gives the same
// error.
TEST(NestingDepth, DeeperThan128LevelsIsAnError) {
  auto nested = [](int depth) {
    return R"({"exp":1,"x":)" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
  };
  EXPECT_TRUE(read_claims(nested(128)));
  auto deep = read_claims(nested(129));
  ASSERT_FALSE(deep);
  EXPECT_NE(deep.error().find("recursion limit"), std::string::npos);
  auto very_deep = read_claims(nested(200000));
  ASSERT_FALSE(very_deep);
  EXPECT_NE(very_deep.error().find("recursion limit"), std::string::npos);
}

// A value that is already parsed can be nested to any depth: turning it into a tree must neither
// recurse on it nor build a tree deeper than the reader's.
TEST(NestingDepth, ParsedValueDeeperThan128LevelsIsAnError) {
  using nlohmann::json;
  // Starts with one array and wraps it depth-1 more times, giving depth arrays plus the object:
  // depth+1 levels. For example, nested(2) has x = [[]], so 3 levels. nested(127) is 128 levels
  // and passes, while nested(128) is 129 and fails. The loop builds deep values without recursion.
  auto nested = [](int depth) {
    json value = json::array();
    for (int i = 1; i < depth; ++i) {
      json outer = json::array();
      outer.push_back(std::move(value));
      value = std::move(outer);
    }
    json dto{{"login", "l"}, {"password", "p"}, {"orgCodigo", "o"}};
    dto["x"] = std::move(value);
    return dto;
  };
  EXPECT_TRUE(sign_in_dto_from_json(nested(127)));
  for (int depth : {128, 200000}) {
    auto deep = sign_in_dto_from_json(nested(depth));
    ASSERT_FALSE(deep) << depth;
    EXPECT_EQ(deep.error(), "recursion limit exceeded") << depth;
  }
}

TEST(SignInDtoFromValue, ObjectArrayAndOtherValues) {
  using nlohmann::json;
  // The extra key "x" is ignored, and the array form gives the same record as the object.
  auto object = sign_in_dto_from_json(json{{"login", "l"}, {"password", "p"}, {"orgCodigo", "o"}, {"x", 1}});
  auto array = sign_in_dto_from_json(json::array({"l", "p", "o"}));
  ASSERT_TRUE(object && array);
  EXPECT_EQ(*object, (SignInDto{"l", "p", "o"}));
  EXPECT_EQ(*array, *object);

  struct Case {
    json value;
    std::string error;
  };
  const Case failures[] = {
      {json::array({"l", "p"}), "invalid length 2, expected struct SignInDto with 3 elements"},
      {json::array({"l", "p", "o", "x"}), "invalid length 4, expected fewer elements in array"},
      {json("text"), "invalid type: string, expected struct SignInDto"},
      {json(5), "invalid type: integer, expected struct SignInDto"},
      {json(nullptr), "invalid type: null, expected struct SignInDto"},
      {json{{"password", "p"}}, "missing field `login`"},
      {json{{"login", "l"}, {"orgCodigo", "o"}}, "missing field `password`"},
      {json{{"login", "l"}, {"password", 1}, {"orgCodigo", "o"}}, "invalid type: integer, expected a string at `password`"},
      {json::array({"l", false, "o"}), "invalid type: boolean, expected a string at `password`"},
  };
  // Errors are compared in full, and the failing value is dumped to identify the row.
  for (const auto& c : failures) {
    auto dto = sign_in_dto_from_json(c.value);
    ASSERT_FALSE(dto) << c.value.dump();
    EXPECT_EQ(dto.error(), c.error);
  }
}

TEST(RecordWriting, CompactKeysInFieldOrderWithEscapes) {
  // A quote is written as \" and a newline as \n. Keys follow field order with no spaces, and an
  // empty string stays an empty string.
  EXPECT_EQ(to_json_text(SignInDto{"a\"b", "", "o\n"}), R"({"login":"a\"b","password":"","orgCodigo":"o\n"})");
  EXPECT_EQ(to_json_text(PasswordDto{"pw"}), R"({"password":"pw"})");
  EXPECT_EQ(to_json_text(RefreshTokenDto{""}), R"({"refreshToken":""})");
  EXPECT_EQ(to_json_text(AppUserDto{"1", true, "Ana", "ana", "o", false}),
            R"({"id":"1","ativo":true,"nome":"Ana","login":"ana","orgId":"o","redefinirSenhaNoLogin":false})");
  // What is written reads back as the same record.
  auto round = read_app_user_dto(to_json_text(AppUserDto{"é", false, "ü", "", "x", true}));
  ASSERT_TRUE(round);
  EXPECT_EQ(round->id, "é");
}

}  // namespace
}  // namespace halvern::api
