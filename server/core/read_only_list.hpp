// A read-only view over a list: count, indexer and enumeration in list order. The view holds no
// copy; it reads the underlying list as it is now and must not outlive it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "native/errors.hpp"

namespace Halyard::Api::Helpers {

template <typename T>
class ReadOnlyList {
 public:
  using const_iterator = typename std::vector<T>::const_iterator;

  ReadOnlyList() noexcept = default;
  explicit ReadOnlyList(const std::vector<T>& list) noexcept : list_(&list) {}

  std::int32_t Count() const noexcept { return list_ == nullptr ? 0 : static_cast<std::int32_t>(list_->size()); }

  const T& operator[](std::int32_t index) const {
    if (index < 0 || index >= Count())
      throw ArgumentOutOfRangeException(
          "index", "Index was out of range. Must be non-negative and less than the size of the collection.");
    return (*list_)[static_cast<std::size_t>(index)];
  }

  const_iterator begin() const noexcept { return list_ == nullptr ? const_iterator{} : list_->begin(); }
  const_iterator end() const noexcept { return list_ == nullptr ? const_iterator{} : list_->end(); }

 private:
  const std::vector<T>* list_ = nullptr;
};

}  // namespace Halyard::Api::Helpers
