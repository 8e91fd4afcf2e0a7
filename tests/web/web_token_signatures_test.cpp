// Token signatures by the key's type (RSA, RSA-PSS, EC on its three curves) against a key set given
// directly, and the reuse of prepared verification contexts: a refused signature must not spoil the
// context for the next token, on any of several threads.
#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "server/web/crypto.hpp"
#include "server/web/game_tickets.hpp"

using namespace Halyard;
using namespace Halyard::Web;

namespace {

// Serves both as the authority of the key set and as the "iss" of the tokens, so the issuer
// matches and each test decides on what it varies. Nothing is fetched from it.
constexpr std::string_view kAuthority = "https://authority.example";

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

std::string b64(const std::string& bytes) { return Crypto::Base64UrlEncode(bytes); }

// A key's number as big-endian bytes without leading zeros, the form a JWK wants: the usual
// exponent 65537 gives the three bytes 01 00 01. OpenSSL allocates the BIGNUM because the pointer
// starts as null, so it is freed here.
std::string bnBytes(EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(key, name, &b);
  std::string out(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
  BN_bn2bin(b, reinterpret_cast<unsigned char*>(out.data()));
  BN_free(b);
  return out;
}

// Only the public half, and no "alg" member, so one key can verify both RS and PS signatures; the
// last test inserts an "alg" to narrow that.
std::string rsaJwk(EVP_PKEY* key, const std::string& kid) {
  return R"({"kty":"RSA","kid":")" + kid + R"(","n":")" + b64(bnBytes(key, OSSL_PKEY_PARAM_RSA_N)) + R"(","e":")" +
         b64(bnBytes(key, OSSL_PKEY_PARAM_RSA_E)) + R"("})";
}

std::string ecJwk(EVP_PKEY* key, const std::string& kid, const std::string& curve) {
  unsigned char point[200];
  std::size_t size = 0;
  EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &size);
  // Both coordinates have the curve's full width, leading zeros kept. P-256 gives 65 bytes and
  // halves of 32; P-521 gives 133 and halves of 66, well within the 200-byte buffer.
  const std::size_t half = (size - 1) / 2;  // 0x04 || x || y
  const std::string x(reinterpret_cast<char*>(point) + 1, half);
  const std::string y(reinterpret_cast<char*>(point) + 1 + half, half);
  return R"({"kty":"EC","kid":")" + kid + R"(","crv":")" + curve + R"(","x":")" + b64(x) + R"(","y":")" + b64(y) +
         R"("})";
}

// Drops the two-letter prefix, so "PS384" gives "384"; whatever is neither 256 nor 384 gets
// SHA-512.
const EVP_MD* digestFor(const std::string& alg) {
  const auto bits = alg.substr(2);
  return bits == "256" ? EVP_sha256() : bits == "384" ? EVP_sha384() : EVP_sha512();
}

// A signed token: RSA PKCS#1 v1.5, RSA-PSS (salt as long as the digest) or ECDSA as r || s.
// `header`: the header's JSON as it stands, instead of one naming `alg` and `kid`.
std::string sign(EVP_PKEY* key, const std::string& alg, const std::string& kid, const std::string& payload, int coordinate = 0,
                 const std::string& header = {}) {
  // The signature covers exactly this text, the encoded header and payload joined by a dot. With a
  // custom header, `alg` still decides how the token is signed, while `kid` goes unused.
  const std::string input =
      b64(header.empty() ? R"({"alg":")" + alg + R"(","kid":")" + kid + R"("})" : header) + "." + b64(payload);
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_DigestSignInit(ctx, &pctx, digestFor(alg), nullptr, key);
  // The padding can be set only after the init call, which creates pctx. That context belongs to
  // ctx and is freed with it. RS algorithms keep the default PKCS#1 v1.5 padding.
  if (alg.starts_with("PS")) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  std::size_t size = 0;
  // The first call only asks for the largest possible size; the second signs and stores the true
  // one. A DER-encoded ECDSA signature can be shorter than the maximum, hence the resize further
  // down.
  EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string sig(size, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &size,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  sig.resize(size);
  if (alg.starts_with("ES")) {
    const auto* der = reinterpret_cast<const unsigned char*>(sig.data());
    ECDSA_SIG* parsed = d2i_ECDSA_SIG(nullptr, &der, static_cast<long>(sig.size()));
    // OpenSSL produces DER, but a token carries r and s side by side at fixed width. BN_bn2binpad
    // fills short numbers with leading zeros, so ES512 always gives 2 × 66 = 132 bytes. The caller
    // must pass the width for ES algorithms; its default of 0 suits RSA only.
    std::string raw(static_cast<std::size_t>(coordinate) * 2, '\0');
    BN_bn2binpad(ECDSA_SIG_get0_r(parsed), reinterpret_cast<unsigned char*>(raw.data()), coordinate);
    BN_bn2binpad(ECDSA_SIG_get0_s(parsed), reinterpret_cast<unsigned char*>(raw.data()) + coordinate, coordinate);
    ECDSA_SIG_free(parsed);
    sig = raw;
  }
  return input + "." + b64(sig);
}

// The same token with one bit of its signature flipped.
std::string tampered(const std::string& token) {
  const auto dot = token.rfind('.');
  // The bit is flipped in the decoded bytes, as the last base64 character can hold bits that do
  // not count. The length stays the same, so the token remains well formed and only the signature
  // is wrong.
  auto sig = *Crypto::Base64UrlDecode(token.substr(dot + 1));
  sig[sig.size() / 2] = static_cast<char>(sig[sig.size() / 2] ^ 0x01);
  return token.substr(0, dot + 1) + b64(sig);
}

// Claims that pass every check for an hour from the call, leaving the signature as the only thing
// under test.
std::string payload() {
  const auto exp =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 3600;
  return R"({"iss":")" + std::string(kAuthority) + R"(","aud":"gameserver-api","exp":)" + std::to_string(exp) +
         R"(,"sub":"0f8fad5b-d9cb-469f-a165-70867728950e"})";
}

struct Signer {
  std::string alg;
  std::string kid;
  // Borrowed from the fixture, which frees it at the end of the suite.
  EVP_PKEY* key;
  int coordinate;
};

// The key pairs are made once for the suite, since generating RSA keys is slow, and are only read
// afterwards.
class TokenSignatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    rsa_.reset(EVP_RSA_gen(2048));
    p256_.reset(EVP_EC_gen("P-256"));
    p384_.reset(EVP_EC_gen("P-384"));
    p521_.reset(EVP_EC_gen("P-521"));
  }
  static void TearDownTestSuite() {
    rsa_.reset();
    p256_.reset();
    p384_.reset();
    p521_.reset();
  }

  // A new AuthorityKeys for each test, so contexts prepared in one test do not reach another. The
  // key set is put in directly, which makes the "kid" values here the ones a token can name.
  std::shared_ptr<AuthorityKeys> keys() {
    auto k = std::make_shared<AuthorityKeys>(std::string(kAuthority), Core::Logger(), std::make_shared<SystemWebClock>());
    k->SetKeySetForTesting(R"({"keys":[)" + rsaJwk(rsa_.get(), "rsa") + "," + ecJwk(p256_.get(), "p256", "P-256") + "," +
                           ecJwk(p384_.get(), "p384", "P-384") + "," + ecJwk(p521_.get(), "p521", "P-521") + "]}");
    return k;
  }

  std::vector<Signer> signers() const {
    // One RSA key appears under four algorithms, so the same "kid" has to be verified with
    // different digests and paddings. The coordinate width is 0 for RSA.
    return {{"RS256", "rsa", rsa_.get(), 0},  {"RS512", "rsa", rsa_.get(), 0},    {"PS256", "rsa", rsa_.get(), 0},
            {"PS384", "rsa", rsa_.get(), 0},  {"ES256", "p256", p256_.get(), 32}, {"ES384", "p384", p384_.get(), 48},
            {"ES512", "p521", p521_.get(), 66}};
  }

  static inline Pkey rsa_;
  static inline Pkey p256_;
  static inline Pkey p384_;
  static inline Pkey p521_;
};

}  // namespace

TEST_F(TokenSignatures, EachAlgorithmByTheKeysType) {
  auto k = keys();
  for (const auto& s : signers()) {
    const auto token = sign(s.key, s.alg, s.kid, payload(), s.coordinate);
    // Twice each: the second check runs on the context the first one prepared.
    EXPECT_EQ(k->Validate(token, "gameserver-api").Error, TokenError::None) << s.alg;
    EXPECT_EQ(k->Validate(tampered(token), "gameserver-api").Error, TokenError::InvalidSignature) << s.alg;
    EXPECT_EQ(k->Validate(token, "gameserver-api").Error, TokenError::None) << s.alg;
  }
  // A signature under another algorithm than the header names, or for a key of another type.
  const auto pss = sign(rsa_.get(), "PS256", "rsa", payload());
  // Cut at the first dot: the payload and the PSS signature stay, only the header is replaced.
  const auto relabelled = b64(R"({"alg":"RS256","kid":"rsa"})") + pss.substr(pss.find('.'));
  EXPECT_EQ(k->Validate(relabelled, "gameserver-api").Error, TokenError::InvalidSignature);
  // Here the "kid" leads to a key that exists but is of the wrong type, and below to one on the
  // wrong curve. Both count as bad signatures; only an unknown "kid" is reported as a missing key.
  EXPECT_EQ(k->Validate(sign(rsa_.get(), "RS256", "p256", payload()), "gameserver-api").Error,
            TokenError::InvalidSignature);
  EXPECT_EQ(k->Validate(sign(p384_.get(), "ES384", "p256", payload(), 48), "gameserver-api").Error,
            TokenError::InvalidSignature);
  EXPECT_EQ(k->Validate(sign(rsa_.get(), "RS256", "nobody", payload()), "gameserver-api").Error,
            TokenError::SigningKeyNotFound);
}

TEST_F(TokenSignatures, ContextsAreLentToOneThreadAtATime) {
  auto k = keys();
  std::vector<std::string> good;
  std::vector<std::string> bad;
  // Everything is signed before the threads start, so they share nothing but the key set, the
  // finished tokens and the counter.
  for (const auto& s : signers()) {
    good.push_back(sign(s.key, s.alg, s.kid, payload(), s.coordinate));
    bad.push_back(tampered(good.back()));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        // Each thread starts at its own offset into the seven tokens, the eighth again at the
        // first. Forty rounds take each thread through every token at least five times, with
        // threads meeting on the same keys.
        const auto n = static_cast<std::size_t>(t + i) % good.size();
        if (k->Validate(good[n], "gameserver-api").Error != TokenError::None) ++wrong;
        // The bad token directly follows the good one for the same key and algorithm, so a context
        // spoiled by the refusal would show in a later round, perhaps on another thread.
        if (k->Validate(bad[n], "gameserver-api").Error != TokenError::InvalidSignature) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

// Times of a signed token: a value outside the 64-bit range (converting it would be undefined) is
// refused as malformed; the ordinary bounds hold with their five minutes of skew.
TEST_F(TokenSignatures, ExpiryAndNotBeforeAreRangeChecked) {
  auto k = keys();
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  struct Case {
    // The "exp" and "nbf" members as JSON text, so that numbers no 64-bit integer can hold reach
    // the parser as written.
    std::string times;
    TokenError error;
  };
  // 9.3e18 lies just above the largest signed 64-bit value, about 9.22e18. The "nbf" cases pair
  // with a valid "exp", so the refusal must come from "nbf". An hour either way is well outside
  // the skew.
  const Case cases[] = {
      {R"("exp":1e300)", TokenError::Malformed},
      {R"("exp":-1e300)", TokenError::Malformed},
      {R"("exp":9.3e18)", TokenError::Malformed},
      {R"("exp":)" + std::to_string(now + 3600) + R"(,"nbf":1e300)", TokenError::Malformed},
      {R"("exp":)" + std::to_string(now + 3600) + R"(,"nbf":-1e300)", TokenError::Malformed},
      {R"("exp":)" + std::to_string(now - 3600), TokenError::Expired},
      {R"("exp":)" + std::to_string(now + 3600) + R"(,"nbf":)" + std::to_string(now + 3600), TokenError::NotYetValid},
      {R"("exp":)" + std::to_string(now + 3600) + R"(,"nbf":)" + std::to_string(now - 60), TokenError::None},
  };
  for (const auto& c : cases) {
    const auto body = R"({"iss":")" + std::string(kAuthority) + R"(","aud":"gameserver-api",)" + c.times +
                      R"(,"sub":"0f8fad5b-d9cb-469f-a165-70867728950e"})";
    EXPECT_EQ(k->Validate(sign(rsa_.get(), "RS256", "rsa", body), "gameserver-api").Error, c.error) << c.times;
  }
}

// A header read one way here and perhaps another elsewhere is refused, as is one naming extensions
// that must be understood; a key that names its algorithm verifies that algorithm only.
TEST_F(TokenSignatures, HeaderMembersAndAKeysAlgorithmAreHeldToTheLetter) {
  auto k = keys();
  struct Case {
    const char* name;
    std::string header;
    TokenError error;
  };
  const std::vector<Case> cases = {
      {"plain", R"({"alg":"RS256","kid":"rsa"})", TokenError::None},
      {"unknown crit", R"({"alg":"RS256","kid":"rsa","crit":["x-ext"],"x-ext":1})", TokenError::Malformed},
      {"empty crit", R"({"alg":"RS256","kid":"rsa","crit":[]})", TokenError::Malformed},
      {"alg twice", R"({"alg":"RS256","kid":"rsa","alg":"RS256"})", TokenError::Malformed},
      {"kid twice, escaped", R"({"alg":"RS256","kid":"rsa","\u006bid":"rsa"})", TokenError::Malformed},
      {"nested names are not members", R"({"alg":"RS256","kid":"rsa","x":{"kid":"a","alg":"b"}})", TokenError::None},
  };
  for (const auto& c : cases) {
    // The signature is a valid RS256 one over exactly this header, so a refusal can only come from
    // the header's content.
    const auto token = sign(rsa_.get(), "RS256", "rsa", payload(), 0, c.header);
    EXPECT_EQ(k->Validate(token, "gameserver-api").Error, c.error) << c.name;
  }

  auto pinned = std::make_shared<AuthorityKeys>(std::string(kAuthority), Core::Logger(), std::make_shared<SystemWebClock>());
  auto jwk = rsaJwk(rsa_.get(), "rsa");
  // Position 1 is just after the opening brace, so "alg" becomes the key's first member.
  jwk.insert(1, R"("alg":"RS256",)");
  pinned->SetKeySetForTesting(R"({"keys":[)" + jwk + "]}");
  // PS256 and RS512 tokens from this same key pass in the first test, where the key names no
  // algorithm; here the pinned "alg" alone turns them away.
  for (const auto& [alg, error] : std::vector<std::pair<std::string, TokenError>>{
           {"RS256", TokenError::None}, {"PS256", TokenError::InvalidSignature}, {"RS512", TokenError::InvalidSignature}}) {
    EXPECT_EQ(pinned->Validate(sign(rsa_.get(), alg, "rsa", payload()), "gameserver-api").Error, error) << alg;
  }
}
