// Props: the envelope's "props", a map from text to text kept in ascending byte order of
// its keys. The members live side by side in one vector, so a received envelope's props
// cost one allocation instead of one per member (they are a handful of short texts).
//
// Plain value type, not thread-safe; a decoded record's props are only read once it is
// shared.
#pragma once

#include <algorithm>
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
    // Stable, so equal keys stay in document order and the last one can be kept.
    if (members.size() <= kInsertionSortMax) {
      for (std::size_t i = 1; i < members.size(); ++i) {
        for (std::size_t k = i; k > 0 && members[k].first < members[k - 1].first; --k) {
          std::swap(members[k], members[k - 1]);
        }
      }
    } else {
      std::stable_sort(members.begin(), members.end(),
                       [](const value_type& a, const value_type& b) { return a.first < b.first; });
    }
    std::size_t unique = 0;
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 == members.size() || members[i].first != members[i + 1].first) ++unique;
    }
    Props out;
    out.items_.reserve(unique);
    for (std::size_t i = 0; i < members.size(); ++i) {
      if (i + 1 == members.size() || members[i].first != members[i + 1].first) out.items_.push_back(std::move(members[i]));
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
