// A game-ticket check with cached keys against a bare EVP_DigestVerify of the same RS256 signature.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <chrono>

#include "server/web/crypto.hpp"
#include "server/web/game_tickets.hpp"

using namespace Halyard::Web;

namespace {

// Both benchmarks read the same signed bytes from here, so their difference is what the full token
// check adds to the signature check. The token's issuer, key id and audience must agree with the
// key set and the Validate call, or every check is refused.
struct Fixture {
  EVP_PKEY* key = EVP_RSA_gen(2048);
  std::string token;
  std::string input;
  std::string signature;
  std::shared_ptr<AuthorityKeys> keys;

  Fixture() {
    BIGNUM* n = nullptr;
    BIGNUM* e = nullptr;
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
    EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
    // BN_num_bytes gives the shortest big-endian length, without leading zeros: 256 bytes for the
    // 2048-bit modulus, and 3 bytes (01 00 01, "AQAB") for the exponent 65537.
    auto b64 = [](BIGNUM* b) {
      std::string bytes(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
      BN_bn2bin(b, reinterpret_cast<unsigned char*>(bytes.data()));
      return Crypto::Base64UrlEncode(bytes);
    };
    const std::string jwks = R"({"keys":[{"kty":"RSA","kid":"k","n":")" + b64(n) + R"(","e":")" + b64(e) + R"("}]})";
    BN_free(n);
    BN_free(e);
    // One day ahead, so the token can't expire during a run.
    const auto exp = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() + 86400;
    input = Crypto::Base64UrlEncode(R"({"alg":"RS256","kid":"k"})") + "." +
            Crypto::Base64UrlEncode(R"({"iss":"https://authority.example","aud":"gameserver-api","exp":)" + std::to_string(exp) +
                                    R"(,"sub":"0f8fad5b-d9cb-469f-a165-70867728950e","scope":["openid","gameserver:connect"]})");
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key);
    std::size_t size = 0;
    // With a null buffer this only reports the largest signature size; the second call signs.
    EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
    signature.resize(size);
    EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(input.data()), input.size());
    EVP_MD_CTX_free(ctx);
    token = input + "." + Crypto::Base64UrlEncode(signature);
    keys = std::make_shared<AuthorityKeys>("https://authority.example", Halyard::Core::Logger(),
                                           std::make_shared<SystemWebClock>());
    keys->SetKeySetForTesting(jwks);
  }
};

// Built on first use, before the timing loop starts, so key generation and signing stay out of the
// figures.
Fixture& fixture() {
  static Fixture f;
  return f;
}

void TokenCheckWithCachedKeys(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto result = f.keys->Validate(f.token, "gameserver-api");
    // A refused token returns early and would look fast, so it must end the benchmark with an
    // error.
    if (result.Error != TokenError::None) state.SkipWithError("token refused");
    benchmark::DoNotOptimize(result);
  }
}

void BareDigestVerify(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    // Made anew in each iteration, so the bare figure includes the context's allocation and setup.
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestVerifyInit(ctx, nullptr, EVP_sha256(), nullptr, f.key);
    const int ok = EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(f.signature.data()), f.signature.size(),
                                    reinterpret_cast<const unsigned char*>(f.input.data()), f.input.size());
    EVP_MD_CTX_free(ctx);
    if (ok != 1) state.SkipWithError("signature refused");
  }
}

}  // namespace

BENCHMARK(TokenCheckWithCachedKeys);
BENCHMARK(BareDigestVerify);
BENCHMARK_MAIN();
