// The object type of the program's JSON value: members in the order they
// were first inserted, found through a hash index, so that building or
// reading an object of n members costs O(n) rather than the O(n^2) of a plain
// ordered list that is searched on every insert.
//
// It is the map nlohmann::basic_json asks for (the interface of
// nlohmann::ordered_map) and behaves like it: inserting a key that is already
// there keeps the member where it stands, so a parsed object with a repeated
// key keeps the first position and takes the last value; erasing shifts the
// later members up; two objects are equal when they hold the same members in
// the same order. Small objects are searched in order without an index.
//
// The index hashes keys with a per-process random key (SipHash-1-3), so
// keys chosen to collide, from the page or a file, cannot turn lookups back
// into a linear search.
//
// Failures: adding a member past 2^30 throws std::length_error; erasing a
// member costs O(n), as it does in ordered_map.
// Thread-safety: as a standard container; const members may be called
// concurrently.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace tyndle {

// SipHash-1-3 of `key` under a key drawn at random once per process.
std::uint64_t json_key_hash(std::string_view key) noexcept;

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
class JsonObjectMap {
 public:
  using key_type = Key;
  using mapped_type = T;
  using value_type = std::pair<const Key, T>;
  using allocator_type = Allocator;
  using Container = std::vector<value_type, Allocator>;
  using iterator = typename Container::iterator;
  using const_iterator = typename Container::const_iterator;
  using size_type = typename Container::size_type;
  using difference_type = typename Container::difference_type;
  using reference = value_type&;
  using const_reference = const value_type&;
  using key_compare = std::equal_to<>;

  JsonObjectMap() = default;
  explicit JsonObjectMap(const Allocator& alloc) : items_(alloc) {}
  template <class It>
  JsonObjectMap(It first, It last, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(first, last);
  }
  JsonObjectMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator()) : items_(alloc) {
    insert(init.begin(), init.end());
  }

  iterator begin() noexcept { return items_.begin(); }
  iterator end() noexcept { return items_.end(); }
  const_iterator begin() const noexcept { return items_.begin(); }
  const_iterator end() const noexcept { return items_.end(); }
  const_iterator cbegin() const noexcept { return items_.cbegin(); }
  const_iterator cend() const noexcept { return items_.cend(); }

  bool empty() const noexcept { return items_.empty(); }
  size_type size() const noexcept { return items_.size(); }
  size_type max_size() const noexcept { return items_.max_size(); }
  void reserve(size_type n) { items_.reserve(n); }
  void clear() noexcept {
    items_.clear();
    slots_.clear();
  }

  // Adds the member when `key` is not there yet (its value made from
  // `args`); answers the member with that key and whether it was added.
  // Throws std::length_error past 2^30 members.
  template <class K, class... Args>
  std::pair<iterator, bool> emplace(K&& key, Args&&... args) {
    const std::string_view name(key);
    const std::uint64_t hash = slots_.empty() ? 0 : hash_of(name);
    const size_type at = position(name, hash);
    if (at != npos) return {items_.begin() + static_cast<difference_type>(at), false};
    if (items_.size() >= kMaxMembers) throw std::length_error("JSON object with too many members");
    items_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::forward<K>(key)),
                        std::forward_as_tuple(std::forward<Args>(args)...));
    index_last(hash);
    return {std::prev(items_.end()), true};
  }

  std::pair<iterator, bool> insert(const value_type& value) { return emplace(value.first, value.second); }
  std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
  template <class It, class = std::enable_if_t<std::is_convertible_v<
                          typename std::iterator_traits<It>::iterator_category, std::input_iterator_tag>>>
  void insert(It first, It last) {
    for (; first != last; ++first) insert(*first);
  }

  template <class K>
  T& operator[](K&& key) {
    return emplace(std::forward<K>(key), T{}).first->second;
  }
  template <class K>
  const T& operator[](const K& key) const {
    return at(key);
  }

  template <class K>
  T& at(const K& key) {
    const size_type at = position(key);
    if (at == npos) throw std::out_of_range("key not found");
    return items_[at].second;
  }
  template <class K>
  const T& at(const K& key) const {
    const size_type at = position(key);
    if (at == npos) throw std::out_of_range("key not found");
    return items_[at].second;
  }

  template <class K>
  iterator find(const K& key) {
    const size_type at = position(key);
    return at == npos ? items_.end() : items_.begin() + static_cast<difference_type>(at);
  }
  template <class K>
  const_iterator find(const K& key) const {
    const size_type at = position(key);
    return at == npos ? items_.end() : items_.begin() + static_cast<difference_type>(at);
  }
  template <class K>
  size_type count(const K& key) const {
    return position(key) == npos ? 0 : 1;
  }
  template <class K>
  bool contains(const K& key) const {
    return position(key) != npos;
  }

  // Erasing shifts the later members up and rebuilds the index: O(n).
  template <class K, class = std::enable_if_t<!std::is_convertible_v<K, const_iterator>>>
  size_type erase(const K& key) {
    const size_type at = position(key);
    if (at == npos) return 0;
    erase(items_.begin() + static_cast<difference_type>(at));
    return 1;
  }
  iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
  iterator erase(iterator first, iterator last) {
    const difference_type offset = std::distance(items_.begin(), first);
    const difference_type count = std::distance(first, last);
    if (count == 0) return first;
    // A key is const, so the later members are re-made in place rather
    // than assigned.
    for (auto it = first; std::next(it, count) != items_.end(); ++it) {
      it->~value_type();
      new (&*it) value_type{std::move(*std::next(it, count))};
    }
    items_.resize(items_.size() - static_cast<size_type>(count));
    rebuild_index();
    return items_.begin() + offset;
  }

  friend bool operator==(const JsonObjectMap& a, const JsonObjectMap& b) { return a.items_ == b.items_; }
  friend bool operator<(const JsonObjectMap& a, const JsonObjectMap& b) { return a.items_ < b.items_; }
  friend auto operator<=>(const JsonObjectMap& a, const JsonObjectMap& b) { return a.items_ <=> b.items_; }

 private:
  static constexpr size_type npos = static_cast<size_type>(-1);
  // Up to this many members, a search in order is faster than hashing.
  static constexpr size_type kIndexFrom = 8;
  // A slot holds a position in 32 bits, and the table's size stays a power of
  // two that a 32-bit hash can address.
  static constexpr size_type kMaxMembers = size_type{1} << 30;

  static std::uint64_t hash_of(std::string_view name) { return json_key_hash(name); }
  static size_type capacity_for(size_type members) {
    size_type capacity = 16;
    while (capacity < members * 2) capacity *= 2;
    return capacity;
  }

  template <class K>
  size_type position(const K& key) const {
    const std::string_view name(key);
    return position(name, slots_.empty() ? 0 : hash_of(name));
  }

  // Position of the member named `name`, or npos. `hash` is the key's hash
  // when there is an index.
  size_type position(std::string_view name, std::uint64_t hash) const {
    if (slots_.empty()) {
      for (size_type i = 0; i < items_.size(); ++i)
        if (std::string_view(items_[i].first) == name) return i;
      return npos;
    }
    const auto tag = static_cast<std::uint32_t>(hash);
    const size_type mask = slots_.size() - 1;
    for (size_type s = tag & mask;; s = (s + 1) & mask) {
      const std::uint64_t slot = slots_[s];
      if (slot == 0) return npos;
      // The hash's bits are compared first, so that a probe seldom has to
      // read a member's key.
      const size_type at = static_cast<size_type>(slot & 0xffffffffu) - 1;
      if ((slot >> 32) == tag && std::string_view(items_[at].first) == name) return at;
    }
  }

  // Files the member just appended, whose key hashes to `hash` when there is
  // an index; keeps the table at most half full.
  void index_last(std::uint64_t hash) {
    if (slots_.empty()) {
      if (items_.size() > kIndexFrom) rebuild_index();
      return;
    }
    if (items_.size() * 2 > slots_.size()) {
      // The slots carry their hash, so growing hashes no key again.
      std::vector<std::uint64_t> old(capacity_for(items_.size()), 0);
      old.swap(slots_);
      for (const std::uint64_t slot : old)
        if (slot != 0) place(slot);
    }
    place(items_.size() - 1, hash);
  }

  void rebuild_index() {
    slots_.clear();
    if (items_.size() <= kIndexFrom) return;
    slots_.assign(capacity_for(items_.size()), 0);
    for (size_type i = 0; i < items_.size(); ++i) place(i, hash_of(items_[i].first));
  }

  void place(size_type at, std::uint64_t hash) {
    place((std::uint64_t{static_cast<std::uint32_t>(hash)} << 32) | static_cast<std::uint64_t>(at + 1));
  }
  void place(std::uint64_t slot) {
    const size_type mask = slots_.size() - 1;
    size_type s = static_cast<size_type>(slot >> 32) & mask;
    while (slots_[s] != 0) s = (s + 1) & mask;
    slots_[s] = slot;
  }

  Container items_;
  // Open addressing with linear probing: 0 is a free slot, else the key's
  // 32-bit hash above position + 1. Empty while the object is small.
  std::vector<std::uint64_t> slots_;
};

}  // namespace tyndle
