#include "velquist_commands/account_key.h"

#include <gtest/gtest.h>

#include "base/base64.h"

namespace korvane::hub::labels {
namespace {

std::string b64(std::string_view text) { return base::base64url_encode(text); }
// header.payload.signature with the payload's JSON text.
std::string jwt(std::string_view claims) { return "eyJhbGciOiJSUzI1NiJ9." + b64(claims) + ".c2ln"; }

TEST(AccountKey, EdgesOfTheToken) {
  struct Case {
    std::string token;
    std::string want;  // the key, or the failure text
  } cases[] = {
      {jwt(R"({"sub":"42","iss":"issuer-a"})"), R"(["issuer-a","42"])"},
      // Two parts (no signature) are enough; what follows the second dot is ignored.
      {"h." + b64(R"({"sub":"42","iss":"issuer-a"})"), R"(["issuer-a","42"])"},
      {"h." + b64(R"({"sub":"42","iss":"issuer-a"})") + ".sig.more.parts", R"(["issuer-a","42"])"},
      {"." + b64(R"({"sub":"s","iss":"i"})"), R"(["i","s"])"},
      {"no-dots-at-all", "Invalid session"},
      {"", "Invalid session"},
      {".", "Invalid session"},
      {"h..sig", "Invalid session"},
      // Base64url without padding, strictly.
      {"h." + b64(R"({"sub":"4","iss":"i"})") + "=.s", "Invalid session"},
      {"h.eyJzdWIiOiI0MiIsImlzcyI6ImkifQ==.s", "Invalid session"},
      {"h.eyJzdWIiOiI0MiIsImlzcyI6ImkifQ.s", R"(["i","42"])"},
      {"h.eyJzdWIiOiI0MiIsImlzcyI6Imki+Q.s", "Invalid session"},  // standard alphabet
      {"h.e30aa.s", "Invalid session"},                        // impossible length
      {"h.e31.s", "Invalid session"},                          // leftover bits set
      {"h.e30.s", "Missing account identity"},                 // {} decodes, has no sub
      // JSON, nothing but white space after it.
      {jwt("not json"), "Invalid session"},
      {jwt(R"({"sub":"1","iss":"i"} x)"), "Invalid session"},
      {jwt(" {\"sub\":\"1\",\"iss\":\"i\"}\n\t "), R"(["i","1"])"},
      {jwt("\xEF\xBB\xBF{\"sub\":\"1\",\"iss\":\"i\"}"), "Invalid session"},
      {jwt("{\"sub\":\"\xFF\",\"iss\":\"i\"}"), "Invalid session"},
      // The subject: a text of at least one character.
      {jwt(R"(["sub","iss"])"), "Missing account identity"},
      {jwt(R"("text")"), "Missing account identity"},
      {jwt(R"({"iss":"i"})"), "Missing account identity"},
      {jwt(R"({"sub":42,"iss":"i"})"), "Missing account identity"},
      {jwt(R"({"sub":"","iss":"i"})"), "Missing account identity"},
      {jwt(R"({"sub":null,"iss":"i"})"), "Missing account identity"},
      // The issuer: any text, also empty.
      {jwt(R"({"sub":"42"})"), "Missing account issuer"},
      {jwt(R"({"sub":"42","iss":7})"), "Missing account issuer"},
      {jwt(R"({"sub":"42","iss":null})"), "Missing account issuer"},
      {jwt(R"({"sub":"42","iss":""})"), R"(["","42"])"},
      // A repeated claim: the last one counts.
      {jwt(R"({"sub":"first","iss":"i","sub":"last"})"), R"(["i","last"])"},
      {jwt(R"({"sub":"","sub":"ok","iss":"i"})"), R"(["i","ok"])"},
      // Expiry, audience and the other claims are not looked at.
      {jwt(R"({"exp":1,"aud":"x","sub":"42","iss":"issuer-a","nbf":9999999999})"), R"(["issuer-a","42"])"},
      // Only the quotation mark, the reverse solidus and control characters are escaped.
      {jwt(R"({"sub":"a/b","iss":"q\"b\\ \u0001 é"})"), "[\"q\\\"b\\\\ \\u0001 \xC3\xA9\",\"a/b\"]"},
  };
  for (const auto& c : cases) {
    auto key = account_key_of_token(c.token);
    EXPECT_EQ(key.ok() ? *key : key.error(), c.want) << c.token;
  }
}

// Formerly a payload nested 128 levels or more answered "Invalid session".
TEST(AccountKey, APayloadOfAnyDepthReads) {
  auto deep = [](std::size_t levels, std::string_view inner) {
    return std::string(levels, '[') + std::string(inner) + std::string(levels, ']');
  };
  const std::string nested_sub = R"({"sub":"inner","iss":"inner"})";
  struct Case {
    std::string claims;
    std::string want;
  } cases[] = {
      {R"({"sub":"42","deep":)" + deep(128, "") + R"(,"iss":"i"})", R"(["i","42"])"},
      {R"({"sub":"42","iss":"i","deep":)" + deep(200000, "{}") + "}", R"(["i","42"])"},
      // Claims inside nested values are not the token's claims.
      {R"({"x":)" + deep(1000, nested_sub) + R"(,"sub":"42","iss":"i"})", R"(["i","42"])"},
      {R"({"x":)" + deep(1000, nested_sub) + "}", "Missing account identity"},
      {R"({"sub":{"sub":"42"},"iss":"i"})", "Missing account identity"},
      {R"({"sub":"42","iss":["i"]})", "Missing account issuer"},
      {deep(200000, nested_sub), "Missing account identity"},
      // Deep, but no JSON.
      {R"({"sub":"42","iss":"i","deep":)" + deep(200000, "").substr(1) + "}", "Invalid session"},
      {std::string(200000, '['), "Invalid session"},
  };
  for (const auto& c : cases) {
    auto key = account_key_of_token(jwt(c.claims));
    EXPECT_EQ(key.ok() ? *key : key.error(), c.want) << c.claims.substr(0, 60);
  }
}

TEST(AccountKey, TheDocumentedExampleIsSeventeenCharacters) {
  auto key = account_key_of_token(jwt(R"({"sub":"42","iss":"issuer-a"})"));
  ASSERT_TRUE(key.ok());
  EXPECT_EQ(key->size(), 17u);
}

TEST(AccountKey, SameSubjectAtTwoIssuersGivesTwoKeys) {
  auto a = account_key_of_token(jwt(R"({"sub":"42","iss":"https://id.a"})"));
  auto b = account_key_of_token(jwt(R"({"sub":"42","iss":"https://id.b"})"));
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
}

TEST(AccountKey, TheTokenStoreDecidesWhetherAnyoneIsSignedIn) {
  const std::string good = jwt(R"({"sub":"42","iss":"issuer-a"})");
  int token_reads = 0;
  SignInTokens tokens;
  bool logged_out = true;
  std::optional<std::string> stored = good;
  tokens.is_logged_out = [&] { return logged_out; };
  tokens.get_access_token = [&] {
    ++token_reads;
    return stored;
  };
  // Logged out wins over a token that is still stored, which is then not even read.
  EXPECT_EQ(labels_account_key(&tokens).error(), "Sign in to annotate recordings");
  EXPECT_EQ(token_reads, 0);
  logged_out = false;
  EXPECT_EQ(*labels_account_key(&tokens), R"(["issuer-a","42"])");
  stored.reset();
  EXPECT_EQ(labels_account_key(&tokens).error(), "Sign in to annotate recordings");
  stored = "garbage";
  EXPECT_EQ(labels_account_key(&tokens).error(), "Invalid session");
  // No token store at all, or one without its reads: nobody is signed in.
  EXPECT_EQ(labels_account_key(nullptr).error(), "Sign in to annotate recordings");
  SignInTokens empty;
  EXPECT_EQ(labels_account_key(&empty).error(), "Sign in to annotate recordings");
}

}  // namespace
}  // namespace korvane::hub::labels
