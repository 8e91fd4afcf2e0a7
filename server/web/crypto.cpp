/*
 * Wraps OpenSSL and a hand-written base64 codec behind functions that mostly take and return plain
 * byte strings. RandomBytes feeds RandomBelow, the sealer's random key and each nonce, so a
 * failing generator surfaces as its exception in all of them. The decoders share decodeInto, which
 * picks one of two tables built at compile time. Seal and Open agree on one layout, so the two
 * must be changed together.
 */
#include "server/web/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>

#include "native/errors.hpp"

namespace Halyard::Web::Crypto {

std::vector<std::uint8_t> RandomBytes(std::size_t count) {
  std::vector<std::uint8_t> bytes(count);
  // A count of zero skips the generator and gives an empty vector. OpenSSL takes the count as an
  // int, so it must fit one.
  if (count > 0 && RAND_bytes(bytes.data(), static_cast<int>(count)) != 1) {
    throw InvalidOperationException("The secure random generator failed.");
  }
  return bytes;
}

// The bound must be at least 1. For 10, UINT32_MAX % 10 is 5, so limit is 4294967290, a multiple
// of 10; the few draws at or above it are thrown away and repeated.
std::uint32_t RandomBelow(std::uint32_t bound) {
  // Rejection sampling keeps the draw uniform.
  const std::uint32_t limit = UINT32_MAX - (UINT32_MAX % bound);
  while (true) {
    const auto b = RandomBytes(4);
    const std::uint32_t v = (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | b[3];
    if (v < limit) return v % bound;
  }
}

std::string ToHexUpper(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

std::string Base64UrlEncode(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Reserves the padded length, the most this can need: 4 bytes reserve 8 although 6 characters
  // are written, as no '=' is added.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                            std::uint8_t(bytes[i + 2]);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  if (i + 1 == bytes.size()) {
    const std::uint32_t v = std::uint32_t(std::uint8_t(bytes[i])) << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
  } else if (i + 2 == bytes.size()) {
    const std::uint32_t v = (std::uint32_t(std::uint8_t(bytes[i])) << 16) | (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
  }
  return out;
}

namespace {

constexpr int base64Value(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (url ? c == '-' : c == '+') return 62;
  if (url ? c == '_' : c == '/') return 63;
  return -1;
}

// The value of each character, -1 for characters outside the alphabet; one table per alphabet.
struct Base64Table {
  std::array<std::int8_t, 256> values{};
  explicit constexpr Base64Table(bool url) {
    for (int c = 0; c < 256; ++c) values[static_cast<std::size_t>(c)] = static_cast<std::int8_t>(base64Value(static_cast<char>(c), url));
  }
};
constexpr Base64Table kBase64(false);
constexpr Base64Table kBase64Url(true);

bool decodeInto(std::string_view text, bool url, std::string& out) {
  if (!url) {
    // Standard base64 must come padded to a multiple of four. At most two '=' are taken off; a
    // third stays in the text and is refused by the table.
    if (text.size() % 4 != 0) return false;
    std::size_t pad = 0;
    while (!text.empty() && text.back() == '=' && pad < 2) {
      text.remove_suffix(1);
      ++pad;
    }
  }
  // One leftover character carries 6 bits, too few for a byte.
  if (text.size() % 4 == 1) return false;
  const auto& table = url ? kBase64Url.values : kBase64.values;
  // The exact result size: "TWE=" without its padding has 3 characters and gives 0 + 3 - 1 = 2
  // bytes, and 6 characters give 3 + 1 = 4. If a bad character turns up later, out is left partly
  // written.
  out.resize(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1));
  auto* to = reinterpret_cast<unsigned char*>(out.data());
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = table[static_cast<unsigned char>(c)];
    if (v < 0) return false;
    // Bits already written out are pushed off the top of acc by later shifts, and the mask below
    // hides those still there. Fewer than 8 bits may remain at the end and are dropped.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      *to++ = static_cast<unsigned char>((acc >> bits) & 0xFF);
    }
  }
  return true;
}

std::optional<std::string> decode(std::string_view text, bool url) {
  std::string out;
  if (!decodeInto(text, url, out)) return std::nullopt;
  return out;
}

}  // namespace

std::optional<std::string> Base64UrlDecode(std::string_view text) { return decode(text, true); }
bool Base64UrlDecodeInto(std::string_view text, std::string& out) { return decodeInto(text, true, out); }
std::optional<std::string> Base64Decode(std::string_view text) { return decode(text, false); }

std::string Sha256(std::string_view data) {
  unsigned char digest[32];
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), size);
}

bool FixedTimeEquals(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  // An empty view may hold a null pointer, so it does not go on to CRYPTO_memcmp.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

AesGcmSealer AesGcmSealer::WithRandomKey() {
  std::array<std::uint8_t, 32> key{};
  const auto bytes = RandomBytes(32);
  std::copy(bytes.begin(), bytes.end(), key.begin());
  return AesGcmSealer(key);
}

namespace {
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
// 12 bytes is OpenSSL's default nonce length for GCM, so neither Seal nor Open sets it; another
// value here would need an EVP_CTRL_GCM_SET_IVLEN call in both.
constexpr int kNonce = 12;
constexpr int kTag = 16;
}  // namespace

// Each call draws a fresh nonce because GCM loses its protection when one repeats under the same
// key. GCM adds no padding, so the ciphertext is as long as the plain text: 5 bytes seal into 12 +
// 5 + 16 = 33.
std::string AesGcmSealer::Seal(std::string_view plain) const {
  const auto nonce = RandomBytes(kNonce);
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  std::string out(kNonce + plain.size() + kTag, '\0');
  std::copy(nonce.begin(), nonce.end(), out.begin());
  int len = 0;
  auto* cipher = reinterpret_cast<unsigned char*>(out.data() + kNonce);
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &len, reinterpret_cast<const unsigned char*>(plain.data()),
                        static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + len, &len) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + plain.size()) != 1) {
    throw InvalidOperationException("Sealing failed.");
  }
  return out;
}

// The tag is checked by EVP_DecryptFinal_ex, after plain has already been filled, so plain may be
// returned only once that call succeeds. The shortest valid input is 28 bytes and opens to an
// empty string.
std::optional<std::string> AesGcmSealer::Open(std::string_view sealed) const {
  if (sealed.size() < kNonce + kTag) return std::nullopt;
  const auto size = sealed.size() - kNonce - kTag;
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  std::string plain(size, '\0');
  int len = 0;
  std::string tag(sealed.substr(kNonce + size));
  if (!ctx ||
      EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(),
                         reinterpret_cast<const unsigned char*>(sealed.data())) != 1 ||
      EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()), &len,
                        reinterpret_cast<const unsigned char*>(sealed.data() + kNonce), static_cast<int>(size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(plain.data()) + len, &len) != 1) {
    return std::nullopt;
  }
  return plain;
}

}  // namespace Halyard::Web::Crypto
