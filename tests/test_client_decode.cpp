/*
 * Checks how decode turns an HttpResponse, built by hand without a network, into either a JSON
 * document or a Failure. The tests walk tables of bodies, statuses and methods; response builds
 * the input, and failure_of unwraps the error where a failure is expected. Beyond code and message
 * they pin what a failure must leave out, such as the service's own text, and whether a mutation
 * may have happened. The expected messages are spelled out here, so a change of wording in the
 * client fails these tests.
 */
#include <gtest/gtest.h>

#include <string>

#include "client/api.hpp"

namespace astrovane {
namespace {

// Handed to decode in each call; bodies contain it, or nearly all of it, only in the last test.
constexpr std::string_view kToken =
    "avm_0123456789abcdef0123456789abcdef_ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopq";
constexpr const char* kRejected =
    "Management request was rejected. Check workspace, scopes, capacity and the original "
    "operation; private server error text is omitted";
constexpr const char* kUnexpected =
    "Unexpected management response; reconcile a mutation before retrying";
constexpr const char* kSecretField =
    "Unexpected credential field in management response; output suppressed";
constexpr const char* kIssuanceIncomplete =
    "Credential response was incomplete. Do not repeat issuance without inspecting the original "
    "key";

// body_state keeps its default here; the tests of oversized and broken bodies set it afterwards.
// An absent Retry-After is a different input from an empty one.
HttpResponse response(long status, std::string body,
                      std::optional<std::string> retry_after = std::nullopt) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  r.retry_after = std::move(retry_after);
  return r;
}

// A fatal ASSERT needs a void function, so an unexpected success is recorded with EXPECT and a
// default Failure is returned, which keeps the caller from reading an error that is not there.
Failure failure_of(const HttpResponse& r, Method method, bool issuance = false) {
  auto result = decode(r, method, issuance, kToken);
  EXPECT_FALSE(result.has_value());
  return result ? Failure() : result.error();
}

// The limits 0 and 3600 are inclusive, and 3601 is dropped rather than clamped. One leading plus
// and leading zeros are accepted; spaces, a second plus, fractions and the date form are not. The
// very long number shows that overflow gives no delay instead of a wrapped one. A bad value costs
// only the delay: code, status and message stay the same.
TEST(Decode, RetryAfterIsWholeSecondsUpToAnHour) {
  const struct {
    std::optional<std::string> value;
    std::optional<std::uint16_t> delay;
  } cases[] = {
      {"120", 120},
      {"+120", 120},
      {"0", 0},
      {"000120", 120},
      {"3600", 3600},
      {"3601", std::nullopt},
      {"99999999999999999999999", std::nullopt},
      {"-5", std::nullopt},
      {" 120", std::nullopt},
      {"120 ", std::nullopt},
      {"1 20", std::nullopt},
      {"+", std::nullopt},
      {"", std::nullopt},
      {"++1", std::nullopt},
      {"12.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(absent)"));
    const Failure f = failure_of(response(429, "{}", c.value), Method::Get);
    EXPECT_EQ(f.code, Code::RateLimit);
    EXPECT_EQ(f.status, 429);
    EXPECT_EQ(f.retry_after_seconds, c.delay);
    EXPECT_STREQ(f.message, kRejected);
  }
}

// The flag is set when a method other than GET meets 408 or a status from 500 to 599, since the
// service may have acted before it failed. 499 and 600 sit just outside that range, and a 409 or
// 429 to a mutation leaves the flag clear.
TEST(Decode, StatusesMapToCodesAndTheMutationFlag) {
  const struct {
    long status;
    Method method;
    Code code;
    bool mutation;
  } cases[] = {
      {401, Method::Post, Code::Unauthorized, false}, {403, Method::Get, Code::Forbidden, false},
      {404, Method::Delete, Code::NotFound, false},   {409, Method::Post, Code::Conflict, false},
      {429, Method::Put, Code::RateLimit, false},     {400, Method::Post, Code::Http, false},
      {302, Method::Get, Code::Http, false},          {101, Method::Post, Code::Http, false},
      {500, Method::Get, Code::Http, false},          {500, Method::Post, Code::Http, true},
      {502, Method::Delete, Code::Http, true},        {599, Method::Put, Code::Http, true},
      {408, Method::Delete, Code::Http, true},        {408, Method::Get, Code::Http, false},
      {499, Method::Post, Code::Http, false},         {600, Method::Post, Code::Http, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + method_name(c.method));
    const Failure f = failure_of(response(c.status, R"({"message":"body-text-marker"})"), c.method);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.mutation_may_have_succeeded, c.mutation);
    EXPECT_STREQ(f.message, kRejected);
    EXPECT_FALSE(f.retry_after_seconds);
    // The marker from the response body must not surface anywhere in the failure document.
    EXPECT_EQ(to_json(f).dump().find("body-text-marker"), std::string::npos);
  }
}

TEST(Decode, NoContentIsARevocationOnlyForDelete) {
  // The body of a 204 is never looked at.
  auto revoked = decode(response(204, R"({"token":"x"})"), Method::Delete, false, kToken);
  ASSERT_TRUE(revoked);
  EXPECT_EQ(revoked->dump(), R"({"revoked":true})");

  // After a POST the empty answer leaves the outcome unknown, so the flag is set; a GET changes
  // nothing.
  for (const auto& [method, mutation] :
       {std::pair{Method::Post, true}, std::pair{Method::Get, false}}) {
    const Failure f = failure_of(response(204, ""), method);
    EXPECT_EQ(f.code, Code::BadResponse);
    EXPECT_STREQ(f.message, "Unexpected empty management response; inspect the original operation");
    EXPECT_EQ(f.mutation_may_have_succeeded, mutation);
    EXPECT_FALSE(f.status);
  }

  // An empty 200 to a DELETE is no revocation.
  const Failure empty = failure_of(response(200, ""), Method::Delete);
  // Expects the message for a body that is not a JSON object, not the one for an empty 204.
  EXPECT_STREQ(empty.message, kUnexpected);
  EXPECT_TRUE(empty.mutation_may_have_succeeded);
}

TEST(Decode, OversizedOrBrokenBodiesFailWithoutStatus) {
  // The 404 and the Retry-After of 30 are bait: the size of the body takes precedence, so the
  // failure may show neither NotFound nor 404 nor a delay.
  HttpResponse large = response(404, "", "30");
  large.body_state = HttpResponse::Body::TooLarge;
  for (const auto& [method, mutation] :
       {std::pair{Method::Get, false}, std::pair{Method::Post, true}}) {
    const Failure f = failure_of(large, method);
    EXPECT_EQ(f.code, Code::ResponseLimit);
    EXPECT_STREQ(f.message, "Management response exceeded 1 MiB; request a smaller page");
    EXPECT_FALSE(f.status);
    EXPECT_FALSE(f.retry_after_seconds);
    EXPECT_EQ(f.mutation_may_have_succeeded, mutation);
  }

  // The text is cut short as well, yet the expected message is the one for an incomplete transfer,
  // so body_state has to take precedence over a parse error.
  HttpResponse broken = response(200, R"({"a":)");
  broken.body_state = HttpResponse::Body::Broken;
  const Failure f = failure_of(broken, Method::Put);
  EXPECT_EQ(f.code, Code::BadResponse);
  EXPECT_STREQ(f.message, "Incomplete management response; reconcile a mutation before retrying");
  EXPECT_FALSE(f.status);
  EXPECT_TRUE(f.mutation_may_have_succeeded);

  // A 204 whose head could not be trusted is no revocation.
  HttpResponse broken_empty = response(204, "");
  broken_empty.body_state = HttpResponse::Body::Broken;
  EXPECT_STREQ(failure_of(broken_empty, Method::Delete).message,
               "Incomplete management response; reconcile a mutation before retrying");
}

TEST(Decode, SuccessMustBeAJsonObject) {
  // Both deep texts are well-formed JSON. The array would be refused for its type alone; the
  // object, 600 levels of {"a": around a 1, can only be refused for its depth.
  std::string deep = std::string(600, '[') + std::string(600, ']');
  std::string deep_object;
  for (int i = 0; i < 600; ++i) deep_object += R"({"a":)";
  deep_object += "1" + std::string(600, '}');
  for (const std::string& body :
       {std::string("[]"), std::string(R"("text")"), std::string("null"), std::string("1"),
        std::string(""), std::string("not json"), std::string("{} {}"), std::string("{\"a\":1"),
        deep, deep_object}) {
    SCOPED_TRACE(body.substr(0, 20));
    const Failure f = failure_of(response(200, body), Method::Get);
    EXPECT_EQ(f.code, Code::BadResponse);
    EXPECT_STREQ(f.message, kUnexpected);
    EXPECT_FALSE(f.mutation_may_have_succeeded);
  }

  // Members come back unchanged; a repeated name keeps its last value.
  auto ok =
      decode(response(201, R"({"b":[1,{"c":null}],"a":"x","a":"y"})"), Method::Post, false, kToken);
  ASSERT_TRUE(ok);
  // The members come out sorted by name, so a precedes b although the body has b first.
  EXPECT_EQ(ok->dump(), R"({"a":"y","b":[1,{"c":null}]})");
}

// The match is on the exact, case-sensitive member name and ignores the value: null, an empty
// string, 0 and false still count. The word token as a value passes, and so do near names such as
// tokens, token_id and my_secret.
TEST(Decode, SecretBearingMembersAreFoundAtAnyDepth) {
  const struct {
    const char* body;
    bool secret;
  } cases[] = {
      {R"({"items":[{"id":1},{"token":null}]})", true},
      {R"({"a":{"b":{"c":[[{"management_token":""}]]}}})", true},
      {R"({"secret":1})", true},
      {R"({"password":{}})", true},
      {R"({"secret_hash":"x"})", true},
      {R"({"private_key":[]})", true},
      {R"({"access_token":false})", true},
      {R"({"refresh_token":0})", true},
      {R"({"kind":"token","list":["secret","password"]})", false},
      {R"({"Token":1,"tokens":2,"token_id":3,"my_secret":4,"PASSWORD":5})", false},
      {R"({"items":[],"empty":{}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The search is checked alone and then through decode, so a decode that stopped refusing what
    // it finds would fail too.
    EXPECT_EQ(contains_secret(Json::parse(c.body)), c.secret);
    auto result = decode(response(200, c.body), Method::Delete, false, kToken);
    if (c.secret) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error().code, Code::BadResponse);
      EXPECT_STREQ(result.error().message, kSecretField);
      EXPECT_TRUE(result.error().mutation_may_have_succeeded);
    } else {
      EXPECT_TRUE(result);
    }
  }
}

// With the issuance flag a token member is allowed through. Six members are kept; name,
// secret_hash and extra are removed without an error, even though extra holds a password.
TEST(Decode, CredentialIssuanceKeepsOnlyTheIssuanceMembers) {
  // 8192 characters is the longest token accepted; the next test refuses 8193.
  const std::string longest(8192, 'k');
  auto issued = decode(response(201, R"({"id":"i","database_id":"d","permission":"read",)"
                                     R"("token":")" +
                                         longest +
                                         R"(","expires_at":null,"shown_once":true,)"
                                         R"("name":"n","secret_hash":"h","extra":{"password":1}})"),
                       Method::Post, true, kToken);
  ASSERT_TRUE(issued);
  Json expected = {{"id", "i"},        {"database_id", "d"},    {"permission", "read"},
                   {"token", longest}, {"expires_at", nullptr}, {"shown_once", true}};
  EXPECT_EQ(*issued, expected);

  auto partial = decode(
      response(200, R"({"id":"i","token":"t","shown_once":true,"name":"n","secret_hash":"h"})"),
      Method::Post, true, kToken);
  ASSERT_TRUE(partial);
  // Missing members are left out rather than filled with null, while the null expires_at above is
  // kept.
  EXPECT_EQ(partial->dump(), R"({"id":"i","shown_once":true,"token":"t"})");
}

// A complete issuance needs a non-empty string token of at most 8192 characters and a shown_once
// that is the boolean true; the string "true" and the number 1 do not count.
TEST(Decode, IncompleteIssuanceMayHaveSucceededWhateverTheMethod) {
  const std::string too_long(8193, 'k');
  const std::string bodies[] = {
      R"({"token":")" + too_long + R"(","shown_once":true})",
      R"({"token":"","shown_once":true})",
      R"({"token":12,"shown_once":true})",
      R"({"token":null,"shown_once":true})",
      R"({"token":"t","shown_once":false})",
      R"({"token":"t","shown_once":"true"})",
      R"({"token":"t","shown_once":1})",
      R"({"token":"t"})",
      R"({"shown_once":true})",
  };
  for (const auto& body : bodies) {
    SCOPED_TRACE(body.substr(0, 40));
    // GET expects the flag to be set here as well, unlike the GET cases of the other tests.
    for (const Method method : {Method::Post, Method::Get}) {
      const Failure f = failure_of(response(201, body), method, true);
      EXPECT_EQ(f.code, Code::BadResponse);
      EXPECT_STREQ(f.message, kIssuanceIncomplete);
      EXPECT_TRUE(f.mutation_may_have_succeeded);
      EXPECT_FALSE(f.status);
      // The oversized token is made of k's, so this shows that no run of it is copied into the
      // failure.
      EXPECT_EQ(to_json(f).dump().find("kkk"), std::string::npos);
    }
  }
}

// The uppercase, unhyphenated, braced and urn spellings all come out as kId. An id that is
// missing, a number or malformed drops only the id and keeps the code. The code counts only inside
// a top-level detail object; elsewhere the answer is a plain Conflict.
TEST(Decode, AlreadyIssuedSecretNamesTheCredentialWhenItIsAUuid) {
  const char* kId = "123e4567-e89b-12d3-a456-426614174000";
  const struct {
    const char* body;
    Code code;
    bool has_id;
  } cases[] = {
      {R"({"detail":{"code":"credential_secret_already_issued","credential_id":"123E4567-E89B-12D3-A456-426614174000"}})",
       Code::SecretAlreadyIssued, true},
      {R"({"detail":{"code":"credential_secret_already_issued","credential_id":"123e4567e89b12d3a456426614174000"}})",
       Code::SecretAlreadyIssued, true},
      {R"({"detail":{"code":"credential_secret_already_issued","credential_id":"{123e4567-e89b-12d3-a456-426614174000}"}})",
       Code::SecretAlreadyIssued, true},
      {R"({"detail":{"code":"credential_secret_already_issued","credential_id":"urn:uuid:123e4567-e89b-12d3-a456-426614174000"}})",
       Code::SecretAlreadyIssued, true},
      {R"({"detail":{"code":"credential_secret_already_issued","credential_id":"not-a-uuid"}})",
       Code::SecretAlreadyIssued, false},
      {R"({"detail":{"code":"credential_secret_already_issued","credential_id":7}})",
       Code::SecretAlreadyIssued, false},
      {R"({"detail":{"code":"credential_secret_already_issued"}})", Code::SecretAlreadyIssued,
       false},
      {R"({"detail":{"code":"name_taken","credential_id":"123e4567e89b12d3a456426614174000"}})",
       Code::Conflict, false},
      {R"({"detail":"credential_secret_already_issued"})", Code::Conflict, false},
      {R"({"code":"credential_secret_already_issued"})", Code::Conflict, false},
      {R"([{"detail":{"code":"credential_secret_already_issued"}}])", Code::Conflict, false},
      {"", Code::Conflict, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    for (const Method method : {Method::Post, Method::Get}) {
      // The Retry-After of 5 is kept with a 409 too, not just with a 429.
      const Failure f = failure_of(response(409, c.body, "5"), method);
      EXPECT_EQ(f.code, c.code);
      EXPECT_EQ(f.status, 409);
      EXPECT_EQ(f.retry_after_seconds, 5);
      EXPECT_FALSE(f.mutation_may_have_succeeded);
      EXPECT_EQ(f.credential_id.has_value(), c.has_id);
      if (c.has_id) {
        EXPECT_EQ(f.credential_id->str(), kId);
      }
      if (c.code == Code::SecretAlreadyIssued) {
        EXPECT_STREQ(f.message,
                     "The secret was already issued and cannot be replayed. Inspect and revoke "
                     "this credential before replacing it");
      }
    }
  }
}

// The management token never reaches output, however a service spells it.
TEST(Decode, AnswerEchoingTheManagementTokenIsSuppressed) {
  const std::string token(kToken);
  // The token with its first letter written as a JSON escape.
  const std::string escaped = "\\u0061" + token.substr(1);
  // The escaped rows hide the token from a search of the raw bytes, and the repeated name hides it
  // from a search of the parsed values, so decode has to cover both. Leaving out one character at
  // either end is enough to pass.
  const struct {
    std::string body;
    bool issuance;
    bool refused;
  } cases[] = {
      {R"({"note":")" + token + R"("})", false, true},
      {R"({"a":{"b":["x", "before )" + token + R"( after"]}})", false, true},
      {R"({"note":")" + escaped + R"("})", false, true},
      {R"({")" + escaped + R"(":1})", false, true},
      // The repeated name drops the echo from the value; the bytes still hold it.
      {R"({"note":")" + token + R"(","note":"x"})", false, true},
      {R"({"id":"i","token":")" + token + R"(","shown_once":true})", true, true},
      {R"({"note":")" + token.substr(0, token.size() - 1) + R"("})", false, false},
      {R"({"note":")" + token.substr(1) + R"("})", false, false},
      {R"({"id":"i","token":"avm_other","shown_once":true})", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    for (const auto& [method, mutation] :
         {std::pair{Method::Get, false}, std::pair{Method::Post, true}}) {
      auto result = decode(response(200, c.body), method, c.issuance, kToken);
      ASSERT_EQ(!result, c.refused);
      if (!c.refused) continue;
      EXPECT_EQ(result.error().code, Code::BadResponse);
      EXPECT_STREQ(result.error().message, kSecretField);
      // Here the method decides even for an issuance, so GET leaves the flag clear, unlike an
      // incomplete issuance.
      EXPECT_EQ(result.error().mutation_may_have_succeeded, mutation);
    }
  }
}

}  // namespace
}  // namespace astrovane
