#include "server/web/authority_keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <unordered_set>

#include "server/core/json/json_document.hpp"
#include "server/web/crypto.hpp"
#include "server/net/outgoing_https.hpp"
#include "server/web/https_client.hpp"

namespace Halyard::Web {

std::string_view shortName(TokenError error) noexcept {
  switch (error) {
    case TokenError::None: return "None";
    case TokenError::Expired: return "SecurityTokenExpiredException";
    case TokenError::InvalidIssuer: return "SecurityTokenInvalidIssuerException";
    case TokenError::SigningKeyNotFound: return "SecurityTokenSignatureKeyNotFoundException";
    case TokenError::InvalidSignature: return "SecurityTokenInvalidSignatureException";
    case TokenError::InvalidAudience: return "SecurityTokenInvalidAudienceException";
    case TokenError::OperationFailed: return "InvalidOperationException";
    case TokenError::Malformed: return "SecurityTokenMalformedException";
    case TokenError::NotYetValid: return "SecurityTokenNotYetValidException";
    case TokenError::NoExpiration: return "SecurityTokenNoExpirationException";
  }
  return "SecurityTokenException";
}

// Named, not unnamed: JsonWebKeySet (declared in the header) holds them.
namespace JsonWebKeys {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct Algorithm {
  std::string_view Name;
  const char* DigestName;
  std::string_view Kty;
  int Padding;             // RSA padding; 0 for EC
  std::string_view Curve;  // EC curve
  int CoordinateBytes;     // EC r and s size
};

// Verification contexts of one key, set up once per algorithm and reused: setting one up (fetching
// the digest and signature implementations, copying the key into the operation) costs about half
// as much as the signature check itself. A context serves one thread at a time, so they are lent.
class VerifierPool {
 public:
  struct Verifier {
    const Algorithm* Alg = nullptr;
    EVP_PKEY_CTX* Verify = nullptr;
    EVP_MD_CTX* Digest = nullptr;
  };

  VerifierPool() = default;
  VerifierPool(const VerifierPool&) = delete;
  VerifierPool& operator=(const VerifierPool&) = delete;
  ~VerifierPool() {
    for (auto& v : idle_) release(v);
  }

  // An idle context for the algorithm, or none (the caller makes one).
  std::optional<Verifier> Take(const Algorithm* alg) {
    std::lock_guard lock(mutex_);
    for (auto it = idle_.rbegin(); it != idle_.rend(); ++it) {
      if (it->Alg != alg) continue;
      const Verifier v = *it;
      idle_.erase(std::next(it).base());
      return v;
    }
    return std::nullopt;
  }

  void Give(Verifier v) {
    {
      std::lock_guard lock(mutex_);
      if (idle_.size() < kMaxIdle) {
        idle_.push_back(v);
        return;
      }
    }
    release(v);
  }

  static void release(Verifier& v) {
    EVP_PKEY_CTX_free(v.Verify);
    EVP_MD_CTX_free(v.Digest);
    v = {};
  }

 private:
  static constexpr std::size_t kMaxIdle = 32;
  std::mutex mutex_;
  std::vector<Verifier> idle_;
};

struct Jwk {
  std::string Kid;
  std::string Kty;  // "RSA" or "EC"
  std::string Alg;  // the one algorithm the key may be used with; empty: any of its type
  std::string Curve;
  PkeyPtr Key;
  std::unique_ptr<VerifierPool> Verifiers = std::make_unique<VerifierPool>();
};

}  // namespace JsonWebKeys

namespace {

using JsonWebKeys::Algorithm;
using JsonWebKeys::Jwk;
using JsonWebKeys::PkeyPtr;
using JsonWebKeys::VerifierPool;

std::optional<std::string> member(const Core::JsonElement& e, std::string_view name) {
  const auto m = e.tryGetProperty(name);
  if (!m || !m->isString()) return std::nullopt;
  return std::string(m->getString());
}

PkeyPtr rsaKey(const std::string& n, const std::string& e) {
  BIGNUM* bn = BN_bin2bn(reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()), nullptr);
  BIGNUM* be = BN_bin2bn(reinterpret_cast<const unsigned char*>(e.data()), static_cast<int>(e.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, bn);
  OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, be);
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && params && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(bn);
  BN_free(be);
  return PkeyPtr(key);
}

PkeyPtr ecKey(const std::string& curve, const std::string& x, const std::string& y) {
  const char* group = curve == "P-256" ? "prime256v1" : curve == "P-384" ? "secp384r1" : curve == "P-521" ? "secp521r1" : nullptr;
  if (!group) return nullptr;
  std::string point = "\x04" + x + y;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, const_cast<char*>(group), 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()),
      OSSL_PARAM_construct_end(),
  };
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_fromdata_init(ctx) == 1) EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_PUBLIC_KEY, params);
  EVP_PKEY_CTX_free(ctx);
  return PkeyPtr(key);
}

}  // namespace

// A parsed key set; keys that do not read are skipped.
class JsonWebKeySet {
 public:
  static std::shared_ptr<const JsonWebKeySet> Parse(std::string_view json) {
    auto set = std::make_shared<JsonWebKeySet>();
    const auto doc = Core::JsonDocument::parse(json);
    const auto keys = doc.root().tryGetProperty("keys");
    if (!keys || !keys->isArray()) return set;
    for (const auto k : keys->elements()) {
      if (!k.isObject()) continue;
      Jwk jwk;
      jwk.Kid = member(k, "kid").value_or("");
      jwk.Kty = member(k, "kty").value_or("");
      jwk.Alg = member(k, "alg").value_or("");
      if (const auto use = member(k, "use"); use && *use != "sig") continue;
      if (jwk.Kty == "RSA") {
        const auto n = member(k, "n");
        const auto e = member(k, "e");
        const auto nb = n ? Crypto::Base64UrlDecode(*n) : std::nullopt;
        const auto eb = e ? Crypto::Base64UrlDecode(*e) : std::nullopt;
        if (!nb || !eb || nb->empty() || eb->empty()) continue;
        jwk.Key = rsaKey(*nb, *eb);
      } else if (jwk.Kty == "EC") {
        jwk.Curve = member(k, "crv").value_or("");
        const auto x = member(k, "x");
        const auto y = member(k, "y");
        const auto xb = x ? Crypto::Base64UrlDecode(*x) : std::nullopt;
        const auto yb = y ? Crypto::Base64UrlDecode(*y) : std::nullopt;
        if (!xb || !yb) continue;
        jwk.Key = ecKey(jwk.Curve, *xb, *yb);
      }
      if (jwk.Key) set->keys_.push_back(std::move(jwk));
    }
    return set;
  }

  const std::vector<Jwk>& Keys() const noexcept { return keys_; }
  bool HasKid(std::string_view kid) const {
    for (const auto& k : keys_) {
      if (k.Kid == kid) return true;
    }
    return false;
  }

 private:
  std::vector<Jwk> keys_;
};

namespace {

// The digest implementation, fetched once: an implicit fetch on every use takes a global lock.
const EVP_MD* digestOf(const Algorithm& alg) {
  static EVP_MD* const kSha256 = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  static EVP_MD* const kSha384 = EVP_MD_fetch(nullptr, "SHA384", nullptr);
  static EVP_MD* const kSha512 = EVP_MD_fetch(nullptr, "SHA512", nullptr);
  const std::string_view name = alg.DigestName;
  return name == "SHA256" ? kSha256 : name == "SHA384" ? kSha384 : kSha512;
}

const Algorithm* findAlgorithm(std::string_view name) {
  static const Algorithm kAlgorithms[] = {
      {"RS256", "SHA256", "RSA", RSA_PKCS1_PADDING, "", 0},    {"RS384", "SHA384", "RSA", RSA_PKCS1_PADDING, "", 0},
      {"RS512", "SHA512", "RSA", RSA_PKCS1_PADDING, "", 0},    {"PS256", "SHA256", "RSA", RSA_PKCS1_PSS_PADDING, "", 0},
      {"PS384", "SHA384", "RSA", RSA_PKCS1_PSS_PADDING, "", 0}, {"PS512", "SHA512", "RSA", RSA_PKCS1_PSS_PADDING, "", 0},
      {"ES256", "SHA256", "EC", 0, "P-256", 32},              {"ES384", "SHA384", "EC", 0, "P-384", 48},
      {"ES512", "SHA512", "EC", 0, "P-521", 66},
  };
  for (const auto& a : kAlgorithms) {
    if (a.Name == name) return &a;
  }
  return nullptr;
}

// JWS ECDSA signatures are r || s; OpenSSL wants DER.
std::optional<std::string> ecdsaToDer(std::string_view raw, int size) {
  if (raw.size() != static_cast<std::size_t>(size) * 2) return std::nullopt;
  ECDSA_SIG* sig = ECDSA_SIG_new();
  BIGNUM* r = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()), size, nullptr);
  BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(raw.data()) + size, size, nullptr);
  ECDSA_SIG_set0(sig, r, s);
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig, &der);
  std::optional<std::string> out;
  if (len > 0) out = std::string(reinterpret_cast<char*>(der), static_cast<std::size_t>(len));
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  return out;
}

std::optional<VerifierPool::Verifier> makeVerifier(const Algorithm& alg, const Jwk& key) {
  VerifierPool::Verifier v{&alg, EVP_PKEY_CTX_new_from_pkey(nullptr, key.Key.get(), nullptr), EVP_MD_CTX_new()};
  const EVP_MD* md = digestOf(alg);
  bool ok = v.Verify && v.Digest && md && EVP_PKEY_verify_init(v.Verify) == 1;
  if (ok && alg.Kty == "RSA") {
    ok = EVP_PKEY_CTX_set_rsa_padding(v.Verify, alg.Padding) == 1;
    if (ok && alg.Padding == RSA_PKCS1_PSS_PADDING) ok = EVP_PKEY_CTX_set_rsa_pss_saltlen(v.Verify, RSA_PSS_SALTLEN_DIGEST) == 1;
  }
  ok = ok && EVP_PKEY_CTX_set_signature_md(v.Verify, md) == 1;
  if (!ok) {
    VerifierPool::release(v);
    return std::nullopt;
  }
  return v;
}

bool verify(const Algorithm& alg, const Jwk& key, std::string_view signingInput, std::string_view signature) {
  if (key.Kty != alg.Kty) return false;
  if (alg.Kty == "EC" && key.Curve != alg.Curve) return false;
  std::string der;
  if (alg.Kty == "EC") {
    const auto converted = ecdsaToDer(signature, alg.CoordinateBytes);
    if (!converted) return false;
    der = *converted;
    signature = der;
  }
  auto verifier = key.Verifiers->Take(&alg);
  if (!verifier) verifier = makeVerifier(alg, key);
  if (!verifier) return false;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestSize = 0;
  const bool digested = EVP_DigestInit_ex(verifier->Digest, digestOf(alg), nullptr) == 1 &&
                        EVP_DigestUpdate(verifier->Digest, signingInput.data(), signingInput.size()) == 1 &&
                        EVP_DigestFinal_ex(verifier->Digest, digest, &digestSize) == 1;
  const bool ok = digested && EVP_PKEY_verify(verifier->Verify, reinterpret_cast<const unsigned char*>(signature.data()),
                                              signature.size(), digest, digestSize) == 1;
  if (!ok) ERR_clear_error();  // a refused signature leaves its reasons on this thread's error queue
  if (digested) {
    key.Verifiers->Give(*verifier);
  } else {
    VerifierPool::release(*verifier);
  }
  return ok;
}

// True when a JSON object (already known to parse) names one member twice: the parser keeps the
// last, and another reader of the same token might keep the first.
bool hasDuplicateMembers(std::string_view json) {
  std::unordered_set<std::string> names;
  std::size_t i = json.find('{');
  if (i == std::string_view::npos) return false;
  ++i;
  auto skipString = [&](std::size_t at) {  // `at` on the opening quote; returns the index past the closing one
    for (++at; at < json.size(); ++at) {
      if (json[at] == '\\') {
        ++at;
      } else if (json[at] == '"') {
        return at + 1;
      }
    }
    return at;
  };
  while (i < json.size()) {
    while (i < json.size() && json[i] != '"' && json[i] != '}') ++i;
    if (i >= json.size() || json[i] == '}') return false;
    const auto end = skipString(i);
    const auto quoted = json.substr(i, end - i);
    std::string name;
    if (quoted.find('\\') == std::string_view::npos && quoted.size() >= 2) {
      name = std::string(quoted.substr(1, quoted.size() - 2));
    } else {
      try {
        name = std::string(Core::JsonDocument::parse(quoted).root().getString());
      } catch (const std::exception&) {
        return true;
      }
    }
    if (!names.insert(std::move(name)).second) return true;
    // The value, to the comma or brace that ends it at this depth.
    int depth = 0;
    for (i = end; i < json.size(); ++i) {
      const char c = json[i];
      if (c == '"') {
        i = skipString(i) - 1;
      } else if (c == '{' || c == '[') {
        ++depth;
      } else if (c == '}' || c == ']') {
        if (depth-- == 0) return false;
      } else if (c == ',' && depth == 0) {
        ++i;
        break;
      }
    }
  }
  return false;
}

// A claim value as the token has it: text as it stands, other values as their JSON text.
void addClaims(const Core::JsonElement& root, ClaimsIdentity& identity) {
  for (const auto m : root.members()) {
    auto add = [&](const Core::JsonElement& v) {
      std::string value;
      switch (v.kind()) {
        case Core::JsonValueKind::String: value = std::string(v.getString()); break;
        case Core::JsonValueKind::Number: value = std::string(v.getRawNumber()); break;
        case Core::JsonValueKind::True: value = "true"; break;
        case Core::JsonValueKind::False: value = "false"; break;
        case Core::JsonValueKind::Null: return;
        default: return;  // nested objects are not claims we use
      }
      identity.Claims.push_back({std::string(m.name()), std::move(value)});
    };
    if (m.isArray()) {
      for (const auto e : m.elements()) add(e);
    } else {
      add(m);
    }
  }
}

}  // namespace

// ---------------------------------------------------------------- authority keys

struct AuthorityKeys::State {
  std::thread fetcher;  // the fetch under way or last ended
  std::mutex mutex;
  std::condition_variable_any fetched;  // a fetch under way has ended
  std::shared_ptr<const JsonWebKeySet> keys;
  std::optional<std::chrono::steady_clock::time_point> lastFetch;
  bool fetching = false;
  std::chrono::steady_clock::time_point fetchDeadline{};  // how long callers wait for the fetch under way
  bool fixed = false;
  std::stop_source stop;
};

AuthorityKeys::AuthorityKeys(std::string authority, Core::Logger logger, std::shared_ptr<const IWebClock> clock)
    : authority_(std::move(authority)), logger_(std::move(logger)), clock_(std::move(clock)), state_(std::make_unique<State>()) {
  while (!authority_.empty() && authority_.back() == '/') authority_.pop_back();
}

AuthorityKeys::~AuthorityKeys() {
  Cancel();
  if (state_->fetcher.joinable()) state_->fetcher.join();
}

bool AuthorityKeys::IsHttps() const noexcept {
  return authority_.size() >= 8 && startsWithIgnoreCase(authority_, "https://");
}

void AuthorityKeys::SetKeySetForTesting(std::string_view jwksJson) {
  std::lock_guard lock(state_->mutex);
  state_->keys = JsonWebKeySet::Parse(jwksJson);
  state_->fixed = true;
}

void AuthorityKeys::Cancel() {
  std::lock_guard lock(state_->mutex);
  state_->stop.request_stop();
  state_->fetched.notify_all();
}

std::stop_token AuthorityKeys::StopToken() const {
  std::lock_guard lock(state_->mutex);
  return state_->stop.get_token();
}

std::shared_ptr<const JsonWebKeySet> AuthorityKeys::keys(bool refresh) {
  std::unique_lock lock(state_->mutex);
  if (state_->fixed) return state_->keys;
  if (state_->keys && !refresh) return state_->keys;
  const auto stop = state_->stop.get_token();
  // One fetch serves every caller: while it runs, keys already held answer at once; with none held
  // yet (the first fetch) a caller waits for it as its starter does, and no longer than that.
  if (state_->fetching) {
    if (!state_->keys) state_->fetched.wait_until(lock, stop, state_->fetchDeadline, [this] { return !state_->fetching; });
    return state_->keys;
  }
  if (stop.stop_requested()) return state_->keys;
  const auto now = clock_->MonotonicNow();
  // Failed fetches and unknown key ids go back to the authority at most once a minute.
  if (state_->lastFetch && now - *state_->lastFetch < std::chrono::minutes(1)) return state_->keys;
  state_->lastFetch = now;
  state_->fetching = true;
  // The fetch runs on a thread of its own, outside the lock; the caller that began it waits for it
  // no longer than a connection to the authority may take to open.
  if (state_->fetcher.joinable()) state_->fetcher.join();  // it ended: `fetching` was clear
  state_->fetcher = std::thread([this, stop] { fetch(stop); });
  state_->fetchDeadline = std::chrono::steady_clock::now() + Net::kConnectTimeout;
  state_->fetched.wait_until(lock, stop, state_->fetchDeadline, [this] { return !state_->fetching; });
  return state_->keys;
}

void AuthorityKeys::fetch(std::stop_token stop) {
  std::shared_ptr<const JsonWebKeySet> fresh;
  try {
    std::string error;
    const auto discovery = HttpsGet(authority_ + "/.well-known/openid-configuration", Net::kRequestTimeout, &error, stop);
    if (!discovery || discovery->Status != 200) throw IOException("discovery document: " + (discovery ? "status " + std::to_string(discovery->Status) : error));
    const auto doc = Core::JsonDocument::parse(discovery->Body);
    const auto jwksUri = member(doc.root(), "jwks_uri");
    if (!jwksUri) throw InvalidDataException("the discovery document names no jwks_uri");
    const auto jwks = HttpsGet(*jwksUri, Net::kRequestTimeout, &error, stop);
    if (!jwks || jwks->Status != 200) throw IOException("key set: " + (jwks ? "status " + std::to_string(jwks->Status) : error));
    fresh = JsonWebKeySet::Parse(jwks->Body);
  } catch (const std::exception& e) {
    if (!stop.stop_requested())
      logger_.warning("The signing keys of {Authority} could not be fetched: {Message}", authority_, std::string(e.what()));
  }
  std::lock_guard lock(state_->mutex);
  if (fresh) state_->keys = std::move(fresh);
  state_->fetching = false;
  state_->fetched.notify_all();
}

TokenValidationResult AuthorityKeys::Validate(std::string_view token, std::string_view audience) {
  TokenValidationResult result;
  const auto firstDot = token.find('.');
  const auto secondDot = firstDot == std::string_view::npos ? firstDot : token.find('.', firstDot + 1);
  if (secondDot == std::string_view::npos || token.find('.', secondDot + 1) != std::string_view::npos) {
    result.Error = TokenError::Malformed;
    return result;
  }
  // The header and signature are only looked at here: decoded into buffers each thread keeps.
  thread_local std::string header;
  thread_local std::string signature;
  std::string payload;
  if (!Crypto::Base64UrlDecodeInto(token.substr(0, firstDot), header) ||
      !Crypto::Base64UrlDecodeInto(token.substr(firstDot + 1, secondDot - firstDot - 1), payload) ||
      !Crypto::Base64UrlDecodeInto(token.substr(secondDot + 1), signature)) {
    result.Error = TokenError::Malformed;
    return result;
  }
  std::string alg;
  std::string kid;
  try {
    const auto h = Core::JsonDocument::parse(header);
    if (!h.root().isObject()) throw FormatException("header");
    // A member named twice is read one way here and maybe another elsewhere; "crit" names
    // extensions that must be understood, and this server understands none.
    if (hasDuplicateMembers(header) || h.root().tryGetProperty("crit")) throw FormatException("header");
    alg = member(h.root(), "alg").value_or("");
    kid = member(h.root(), "kid").value_or("");
  } catch (const std::exception&) {
    result.Error = TokenError::Malformed;
    return result;
  }
  // "none" and shared-secret algorithms are never accepted: only the authority's public keys count.
  const Algorithm* algorithm = findAlgorithm(alg);
  if (!algorithm || signature.empty()) {
    result.Error = TokenError::InvalidSignature;
    return result;
  }
  const auto signingInput = token.substr(0, secondDot);
  auto set = keys(false);
  if (!set) {
    // No key set was ever obtained: the authority could not be asked, which says nothing of the token.
    result.Error = TokenError::OperationFailed;
    return result;
  }
  if (!kid.empty() && !set->HasKid(kid)) set = keys(true);
  bool keyFound = false;
  bool verified = false;
  for (const auto& key : set->Keys()) {
    if (!kid.empty() && key.Kid != kid) continue;
    keyFound = true;
    // A key that names its algorithm signs with that one only.
    if (!key.Alg.empty() && key.Alg != algorithm->Name) continue;
    if (verify(*algorithm, key, signingInput, signature)) {
      verified = true;
      break;
    }
  }
  if (!verified) {
    result.Error = keyFound ? TokenError::InvalidSignature : TokenError::SigningKeyNotFound;
    return result;
  }
  try {
    const auto doc = Core::JsonDocument::parse(payload);
    const auto root = doc.root();
    if (!root.isObject()) throw FormatException("payload");
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(clock_->UtcNow().time_since_epoch()).count();
    constexpr std::int64_t skew = 300;
    const auto exp = root.tryGetProperty("exp");
    if (!exp || !exp->isNumber()) {
      result.Error = TokenError::NoExpiration;
      return result;
    }
    // A time outside the 64-bit range (or not finite) cannot be converted: such a token is malformed.
    const auto seconds = [](double value) -> std::optional<std::int64_t> {
      if (!(value >= -9.0e18 && value <= 9.0e18)) return std::nullopt;
      return static_cast<std::int64_t>(value);
    };
    const auto expires = seconds(exp->getDouble());
    if (!expires) {
      result.Error = TokenError::Malformed;
      return result;
    }
    if (*expires + skew < now) {
      result.Error = TokenError::Expired;
      return result;
    }
    if (const auto nbf = root.tryGetProperty("nbf"); nbf && nbf->isNumber()) {
      const auto notBefore = seconds(nbf->getDouble());
      if (!notBefore) {
        result.Error = TokenError::Malformed;
        return result;
      }
      if (*notBefore - skew > now) {
        result.Error = TokenError::NotYetValid;
        return result;
      }
    }
    bool audienceOk = false;
    if (const auto aud = root.tryGetProperty("aud")) {
      if (aud->isString()) audienceOk = aud->getString() == audience;
      if (aud->isArray()) {
        for (const auto a : aud->elements()) audienceOk = audienceOk || (a.isString() && a.getString() == audience);
      }
    }
    if (!audienceOk) {
      result.Error = TokenError::InvalidAudience;
      return result;
    }
    if (member(root, "iss").value_or("") != authority_) {
      result.Error = TokenError::InvalidIssuer;
      return result;
    }
    result.Identity.AuthenticationType = "AuthenticationTypes.Federation";
    addClaims(root, result.Identity);
    result.Payload = std::move(payload);
  } catch (const std::exception&) {
    result.Error = TokenError::Malformed;
  }
  return result;
}

}  // namespace Halyard::Web
