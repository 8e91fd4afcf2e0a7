#include "native/native_hash_collection.hpp"

#include <array>

#include "native/build_seams.hpp"
#include "native/native_dictionary.hpp"

namespace Quenby::Native::Container::detail {
namespace {

// Roughly doubling primes; the table sizes the managed side uses too, so both sides agree on buckets.
constexpr std::array<std::int32_t, 30> primes = {
    3,        7,        17,        29,        53,        97,        193,       389,
    769,      1543,     3079,      6151,      12289,     24593,     49157,     98317,
    196613,   393241,   786433,    1572869,   3145739,   6291469,   12582917,  25165843,
    50331653, 100663319, 201326611, 402653189, 805306457, 1610612741};

}  // namespace

std::int32_t getNextPrime(std::int32_t n) {
  for (std::int32_t p : primes)
    if (p >= n) return p;
  throwHashCollectionTooLarge(primes.back());
}

}  // namespace Quenby::Native::Container::detail
