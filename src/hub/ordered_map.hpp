#pragma once
// A map that keeps its keys in insertion order, with hashed lookup. Replacing the
// value of a present key keeps its place; erasing keeps the order of the rest.

#include <cstddef>
#include <iterator>
#include <list>
#include <unordered_map>
#include <utility>

namespace vasmid::hub {

template <class K, class V>
class OrderedMap {
  using List = std::list<std::pair<const K, V>>;

 public:
  using value_type = typename List::value_type;
  using iterator = typename List::iterator;
  using const_iterator = typename List::const_iterator;

  OrderedMap() = default;
  OrderedMap(const OrderedMap& other) { *this = other; }
  OrderedMap(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(OrderedMap&&) noexcept = default;
  OrderedMap& operator=(const OrderedMap& other) {
    if (this != &other) {
      clear();
      for (const auto& [k, v] : other) set(k, v);
    }
    return *this;
  }

  std::size_t size() const { return items_.size(); }
  bool empty() const { return items_.empty(); }
  void clear() {
    index_.clear();
    items_.clear();
  }

  iterator begin() { return items_.begin(); }
  iterator end() { return items_.end(); }
  const_iterator begin() const { return items_.begin(); }
  const_iterator end() const { return items_.end(); }

  V* find(const K& key) {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  const V* find(const K& key) const {
    auto it = index_.find(key);
    return it == index_.end() ? nullptr : &it->second->second;
  }
  bool contains(const K& key) const { return index_.count(key) != 0; }

  // Sets key to value: in place when present, at the end otherwise.
  V& set(const K& key, V value) {
    if (V* existing = find(key)) {
      *existing = std::move(value);
      return *existing;
    }
    items_.emplace_back(key, std::move(value));
    index_.emplace(key, std::prev(items_.end()));
    return items_.back().second;
  }

  bool erase(const K& key) {
    auto it = index_.find(key);
    if (it == index_.end()) return false;
    items_.erase(it->second);
    index_.erase(it);
    return true;
  }

 private:
  List items_;
  std::unordered_map<K, iterator> index_;
};

}  // namespace vasmid::hub
