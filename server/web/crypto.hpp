// Small cryptographic helpers over OpenSSL, kept out of every other header: secure random bytes,
// hex and base64url texts, SHA-256, fixed-time comparison and AES-256-GCM sealing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Halyard::Web::Crypto {

std::vector<std::uint8_t> RandomBytes(std::size_t count);
// A number drawn uniformly from [0, bound).
std::uint32_t RandomBelow(std::uint32_t bound);

std::string ToHexUpper(const std::vector<std::uint8_t>& bytes);
std::string Base64UrlEncode(std::string_view bytes);
std::optional<std::string> Base64UrlDecode(std::string_view text);
// The same into a buffer the caller keeps (its capacity is reused); false for text that is no base64url.
bool Base64UrlDecodeInto(std::string_view text, std::string& out);
std::optional<std::string> Base64Decode(std::string_view text);
std::string Sha256(std::string_view data);

// Equal length and equal bytes, in time that depends only on the lengths.
bool FixedTimeEquals(std::string_view a, std::string_view b) noexcept;

// AES-256-GCM with a random 96-bit nonce: nonce || ciphertext || tag.
class AesGcmSealer {
 public:
  explicit AesGcmSealer(std::array<std::uint8_t, 32> key) : key_(key) {}
  // A sealer with a fresh random key.
  static AesGcmSealer WithRandomKey();
  std::string Seal(std::string_view plain) const;
  // None when the text was altered or sealed under another key.
  std::optional<std::string> Open(std::string_view sealed) const;

 private:
  std::array<std::uint8_t, 32> key_;
};

}  // namespace Halyard::Web::Crypto
