// Props: the envelope's "props", a map from text to text kept in ascending byte order of
// its keys. The members live side by side in one vector, so a received envelope's props
// cost one allocation instead of one per member (they are a handful of short texts).
//
// Plain value type, not thread-safe; a decoded record's props are only read once it is
// shared.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vesk {

class Props {
 public:
  using value_type = std::pair<std::string, std::string>;
  using const_iterator = std::vector<value_type>::const_iterator;

  Props() = default;
  // Like a map built from a list: a key given twice keeps its first value.
  Props(std::initializer_list<value_type> members) {
    items_.reserve(members.size());
    for (const auto& [key, value] : members) {
      const auto at = LowerBound(key);
      if (at == items_.end() || at->first != key) items_.emplace(at, key, value);
    }
  }

  // The value of `key`, inserted empty when absent.
  std::string& operator[](std::string_view key) {
    auto at = LowerBound(key);
    if (at == items_.end() || at->first != key) at = items_.emplace(at, std::string(key), std::string());
    return at->second;
  }

  void insert_or_assign(std::string key, std::string value) {
    auto at = LowerBound(key);
    if (at != items_.end() && at->first == key) {
      at->second = std::move(value);
    } else {
      items_.emplace(at, std::move(key), std::move(value));
    }
  }

  const_iterator find(std::string_view key) const {
    const auto at = std::lower_bound(items_.begin(), items_.end(), key, KeyLess{});
    return at != items_.end() && at->first == key ? at : items_.end();
  }
  bool contains(std::string_view key) const { return find(key) != items_.end(); }

  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }
  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }

  bool operator==(const Props&) const = default;

  // Takes members in any order, a key given twice keeping its last value (the way a
  // reader that assigns each member in document order ends up). Sorting once instead of
  // inserting in order keeps a hostile payload with many members from costing n².
  static Props FromUnordered(std::vector<value_type>& members) {
    // The order is found on indices, so sorting moves two bytes per step rather than
    // two texts; each member is then moved once, into its place.
    const std::size_t n = members.size();
    std::array<uint16_t, kInsertionSortMax> small_order;
    std::vector<uint32_t> large_order;
    const auto key = [&](std::size_t i) { return std::string_view(members[i].first); };
    Props out;
    const auto take = [&](auto& order) {
      // Stable, so equal keys stay in document order and the last one can be kept.
      std::size_t unique = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 == n || key(order[i]) != key(order[i + 1])) ++unique;
      }
      out.items_.reserve(unique);
      for (std::size_t i = 0; i < n; ++i) {
        if (i + 1 == n || key(order[i]) != key(order[i + 1])) out.items_.push_back(std::move(members[order[i]]));
      }
    };
    if (n <= kInsertionSortMax) {
      for (std::size_t i = 0; i < n; ++i) {
        const auto moving = static_cast<uint16_t>(i);
        std::size_t k = i;
        for (; k > 0 && key(moving) < key(small_order[k - 1]); --k) small_order[k] = small_order[k - 1];
        small_order[k] = moving;
      }
      take(small_order);
    } else {
      large_order.resize(n);
      for (std::size_t i = 0; i < n; ++i) large_order[i] = static_cast<uint32_t>(i);
      std::stable_sort(large_order.begin(), large_order.end(), [&](uint32_t a, uint32_t b) { return key(a) < key(b); });
      take(large_order);
    }
    return out;
  }

 private:
  static constexpr std::size_t kInsertionSortMax = 32;

  struct KeyLess {
    bool operator()(const value_type& item, std::string_view key) const { return std::string_view(item.first) < key; }
  };

  std::vector<value_type>::iterator LowerBound(std::string_view key) {
    return std::lower_bound(items_.begin(), items_.end(), key, KeyLess{});
  }

  std::vector<value_type> items_;
};

}  // namespace vesk
