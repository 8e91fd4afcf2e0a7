// FMemory with a block registry (a foreign free is a violation), and the name table.
#include <hly/standin/unreal_core.hpp>

#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "hly/standin/ue4ss.h"
#include "hly/standin/violations.h"
#include "hly/text.h"

namespace RC::Unreal {

namespace {

// Maps each live block to the byte count the caller asked for, not the rounded size, and the lock
// guards only this map.
struct Heap {
  std::mutex lock;
  std::unordered_map<void*, std::size_t> blocks;
};
// Created on first use and never destroyed, so frees that run during static destruction still find
// a registry.
Heap& H() {
  static Heap* h = new Heap;
  return *h;
}

// An explicit alignment is raised to at least 16, so 4 becomes 16. With 0, a 12-byte request gets
// 8 and a 16-byte one gets 16.
std::size_t AlignmentFor(std::size_t count, uint32 alignment) {
  if (alignment != 0) return std::max<std::size_t>(alignment, 16);
  return count >= 16 ? 16 : 8;
}

}  // namespace

void* FMemory::Malloc(std::size_t count, uint32 alignment) {
  const std::size_t align = AlignmentFor(count, alignment);
  // Rounds up to a multiple of the alignment, as aligned_alloc requires: 20 bytes at 16 become 32.
  // The max gives a zero-byte request one whole unit.
  const std::size_t size = std::max<std::size_t>((count + align - 1) / align * align, align);
#if defined(_WIN32)
  void* p = _aligned_malloc(size, align);
#else
  void* p = std::aligned_alloc(align, size);
#endif
  if (p == nullptr) throw std::bad_alloc();
  std::lock_guard lock(H().lock);
  H().blocks[p] = count;
  return p;
}

void FMemory::Free(void* original) {
  if (original == nullptr) return;
  std::size_t size = 0;
  {
    std::lock_guard lock(H().lock);
    auto it = H().blocks.find(original);
    if (it == H().blocks.end()) {
      hly::standin::ReportViolation("FMemory::Free of a block FMemory did not allocate");
      return;
    }
    size = it->second;
    // The entry goes before the memory does. Otherwise another thread could be handed the same
    // address and have its fresh entry erased here.
    H().blocks.erase(it);
  }
  // Freed engine memory reads as garbage, so a read after a reallocation shows in every build.
  std::memset(original, 0xDD, size);
#if defined(_WIN32)
  _aligned_free(original);
#else
  std::free(original);
#endif
}

// Always moves the block. The lock is dropped before Malloc and Free, which take the same
// non-recursive mutex themselves.
void* FMemory::Realloc(void* original, std::size_t count, uint32 alignment) {
  if (original == nullptr) return count == 0 ? nullptr : Malloc(count, alignment);
  if (count == 0) {
    Free(original);
    return nullptr;
  }
  std::size_t old = 0;
  {
    std::lock_guard lock(H().lock);
    auto it = H().blocks.find(original);
    if (it == H().blocks.end()) {
      hly::standin::ReportViolation("FMemory::Realloc of a block FMemory did not allocate");
      return nullptr;
    }
    old = it->second;
  }
  void* p = Malloc(count, alignment);
  std::memcpy(p, original, std::min(old, count));
  Free(original);
  return p;
}

// Rounds up to the next multiple of 16, so 17 gives 32 and 0 stays 0.
std::size_t FMemory::QuantizeSize(std::size_t count, uint32) { return (count + 15) / 16 * 16; }

// ---- Names: case-insensitive comparison indices, first spelling kept, process-wide ----
namespace {

// text[i] holds the first spelling for comparison index i, and index maps the lower-cased spelling
// to i. Entries are never removed, so an index stays valid, and 0 is None.
struct Names {
  std::shared_mutex lock;
  std::vector<StringType> text{STR("None")};
  std::unordered_map<StringType, uint32> index{{STR("none"), 0}};
};
thread_local std::uint64_t t_textsBuilt = 0;
Names& N() {
  static Names* n = new Names;
  return *n;
}

// Folds only ASCII letters, so accented capitals stay distinct from their small forms.
StringType Lower(StringViewType s) {
  StringType out(s);
  for (auto& c : out) {
    if (c >= u'A' && c <= u'Z') c = static_cast<CharType>(c + 32);
  }
  return out;
}

// "Actor_12" → ("Actor", 13); a number with a leading zero stays part of the text.
void Split(StringViewType text, StringViewType* base, uint32* number) {
  *base = text;
  *number = 0;
  const std::size_t underscore = text.rfind(u'_');
  if (underscore == StringViewType::npos || underscore + 1 >= text.size()) return;
  const StringViewType digits = text.substr(underscore + 1);
  // Nine digits at most keep n + 1 within 32 bits. A lone "0" still counts as a number, so
  // "Actor_0" yields 1 and 0 can mean no number.
  if (digits.size() > 9 || (digits.size() > 1 && digits[0] == u'0')) return;
  uint32 n = 0;
  for (CharType c : digits) {
    if (c < u'0' || c > u'9') return;
    n = n * 10 + static_cast<uint32>(c - u'0');
  }
  *base = text.substr(0, underscore);
  *number = n + 1;
}

}  // namespace

FName::FName(const CharType* text, EFindName mode, void*) : FName(StringViewType(text != nullptr ? text : STR("")), mode) {}

FName::FName(StringViewType text, EFindName mode, void*) {
  if (text.empty()) return;
  StringViewType base;
  uint32 number;
  Split(text, &base, &number);
  const StringType key = Lower(base);
  Names& n = N();
  {
    // Known names need only the shared lock, and the exclusive one is taken just to add.
    std::shared_lock lock(n.lock);
    if (auto it = n.index.find(key); it != n.index.end()) {
      ComparisonIndex = it->second;
      Number = number;
      return;
    }
  }
  if (mode == FNAME_Find) return;  // none
  std::unique_lock lock(n.lock);
  // Another thread may have added the key between the two locks. emplace then keeps its entry, and
  // text grows only when the key is new, which keeps both containers in step.
  auto [it, added] = n.index.emplace(key, static_cast<uint32>(n.text.size()));
  if (added) n.text.emplace_back(base);
  ComparisonIndex = it->second;
  Number = number;
}

StringType FName::ToString() const {
  StringType out;
  ++t_textsBuilt;
  {
    std::shared_lock lock(N().lock);
    // Copied under the lock, because a growing table may move its strings.
    out = ComparisonIndex < N().text.size() ? N().text[ComparisonIndex] : StringType(STR("<bad name>"));
  }
  if (Number != 0) out += hly::Utf8ToUtf16("_" + std::to_string(Number - 1));
  return out;
}

// ---- FString ----
FString::FString(const CharType* text) {
  if (text == nullptr || *text == 0) return;
  const std::size_t n = std::char_traits<CharType>::length(text);
  Chars.Reserve(static_cast<int32>(n + 1));
  // Runs to i == n to copy the terminator too, so Num() is the length plus one.
  for (std::size_t i = 0; i <= n; ++i) Chars.Add(text[i]);
}
FString& FString::operator=(const FString& other) {
  if (this != &other) {
    Chars.Empty();
    if (other.Chars.Num() > 0) {
      Chars.Reserve(other.Chars.Num());
      for (CharType c : other.Chars) Chars.Add(c);
    }
  }
  return *this;
}
const CharType* FString::GetCharArray() const { return Chars.Num() > 0 ? Chars.GetData() : STR(""); }

}  // namespace RC::Unreal

namespace hly::standin::ue {

std::size_t LiveMemoryBlocks() {
  std::lock_guard lock(RC::Unreal::H().lock);
  return RC::Unreal::H().blocks.size();
}

std::uint64_t NameTextsBuiltOnThisThread() { return RC::Unreal::t_textsBuilt; }

}  // namespace hly::standin::ue
