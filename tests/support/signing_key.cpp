#include "tests/support/signing_key.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <stdexcept>

#include "server/web/crypto.hpp"

namespace Halyard::TestSupport {

struct SigningKey::Key {
  EVP_PKEY* pkey = EVP_RSA_gen(2048);
  ~Key() { EVP_PKEY_free(pkey); }
};

SigningKey::SigningKey(std::string kid) : kid_(std::move(kid)), key_(std::make_unique<Key>()) {
  if (key_->pkey == nullptr) throw std::runtime_error("RSA key generation failed");
}

SigningKey::~SigningKey() = default;

std::string SigningKey::Jwk() const {
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key_->pkey, OSSL_PKEY_PARAM_RSA_N, &n);
  EVP_PKEY_get_bn_param(key_->pkey, OSSL_PKEY_PARAM_RSA_E, &e);
  auto b64 = [](const BIGNUM* b) {
    std::string bytes(static_cast<std::size_t>(BN_num_bytes(b)), '\0');
    BN_bn2bin(b, reinterpret_cast<unsigned char*>(bytes.data()));
    return Web::Crypto::Base64UrlEncode(bytes);
  };
  std::string out = R"({"kty":"RSA","use":"sig","alg":"RS256","kid":")" + kid_ + R"(","n":")" + b64(n) +
                    R"(","e":")" + b64(e) + R"("})";
  BN_free(n);
  BN_free(e);
  return out;
}

std::string SigningKey::Jwks() const { return R"({"keys":[)" + Jwk() + "]}"; }

std::string SigningKey::Sign(const std::string& payload, const std::string& alg) const {
  const std::string input = Web::Crypto::Base64UrlEncode(R"({"alg":")" + alg + R"(","kid":")" + kid_ +
                                                         R"(","typ":"JWT"})") +
                            "." + Web::Crypto::Base64UrlEncode(payload);
  if (alg == "none") return input + ".";
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_->pkey);
  std::size_t size = 0;
  EVP_DigestSign(ctx, nullptr, &size, reinterpret_cast<const unsigned char*>(input.data()), input.size());
  std::string signature(size, '\0');
  EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(signature.data()), &size,
                 reinterpret_cast<const unsigned char*>(input.data()), input.size());
  EVP_MD_CTX_free(ctx);
  signature.resize(size);
  return input + "." + Web::Crypto::Base64UrlEncode(signature);
}

}  // namespace Halyard::TestSupport
