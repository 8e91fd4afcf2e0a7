// An RSA key (2048 bits) standing in for a fake authority's token signing key: its public half as
// a JSON Web Key and key set, and RS256 tokens signed with it.
#pragma once

#include <memory>
#include <string>

namespace Halyard::TestSupport {

class SigningKey {
 public:
  explicit SigningKey(std::string kid);
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;

  const std::string& Kid() const noexcept { return kid_; }
  // {"kty":"RSA","use":"sig","alg":"RS256","kid":...,"n":...,"e":...}
  std::string Jwk() const;
  // {"keys":[Jwk()]}
  std::string Jwks() const;
  // A compact JWT of `payload` (JSON) whose header names `alg` and this key's id. "none" gives an
  // unsigned token; any other `alg` is signed with RS256 whatever it says.
  std::string Sign(const std::string& payload, const std::string& alg = "RS256") const;

 private:
  struct Key;
  std::string kid_;
  std::unique_ptr<Key> key_;
};

}  // namespace Halyard::TestSupport
