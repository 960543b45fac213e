// Small map types: maps of sets, maps with a cached auxiliary value per key,
// maps that insist on one kind of key, and filtering.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "orvanta/base.h"

namespace orvanta::util {

// A new map with the entries whose value satisfies `predicate`.
template <typename Predicate, typename Map>
Map filter(Predicate predicate, const Map& map) {
  Map out;
  for (const auto& entry : map) {
    if (predicate(entry.second)) out.insert(out.end(), entry);
  }
  return out;
}

// A map from key to a non-empty set of values.
template <typename K, typename V>
class DictOfSets : public std::map<K, std::set<V>> {
 public:
  using Base = std::map<K, std::set<V>>;
  using Base::Base;

  // Adds `value` to the set of `key`, creating the set.
  void add(const K& key, const V& value) { (*this)[key].insert(value); }
  // Unites `other` into this map, set by set.
  void update(const std::map<K, std::set<V>>& other) {
    for (const auto& [key, values] : other) {
      if (!values.empty()) (*this)[key].insert(values.begin(), values.end());
    }
  }
  // Removes `value` from the set of `key`, and the key with its last value.
  // A missing key or value is no error.
  void discard(const K& key, const V& value) {
    auto it = this->find(key);
    if (it == this->end()) return;
    it->second.erase(value);
    if (it->second.empty()) this->erase(it);
  }
};

// A map in which each key has a main value and an auxiliary value. Setting
// the main value alone clears the auxiliary one, so a cached derivative of
// the value (such as its packed form) can never go stale.
template <typename K, typename V, typename Aux>
class AuxValueDict {
 public:
  using Map = std::map<K, V>;
  using const_iterator = typename Map::const_iterator;

  // Sets the main value and clears the auxiliary value.
  void set(const K& key, V value) {
    values_.insert_or_assign(key, std::move(value));
    aux_.erase(key);
  }
  // Sets both values.
  void set_with_aux(const K& key, V value, Aux aux) {
    values_.insert_or_assign(key, std::move(value));
    aux_.insert_or_assign(key, std::move(aux));
  }
  // The auxiliary value of `key`, or `default_value` (a missing key is no
  // error).
  std::optional<Aux> get_aux(const K& key, std::optional<Aux> default_value = std::nullopt) const {
    auto it = aux_.find(key);
    if (it == aux_.end()) return default_value;
    return it->second;
  }
  // The main value; KeyError for a missing key.
  const V& at(const K& key) const {
    auto it = values_.find(key);
    if (it == values_.end()) throw KeyError(key_text(key));
    return it->second;
  }
  // The main value, or null for a missing key.
  const V* get(const K& key) const {
    auto it = values_.find(key);
    return it == values_.end() ? nullptr : &it->second;
  }
  bool contains(const K& key) const { return values_.count(key) != 0; }
  // Deletes both values; returns the number of keys deleted.
  size_t erase(const K& key) {
    aux_.erase(key);
    return values_.erase(key);
  }
  void clear() {
    values_.clear();
    aux_.clear();
  }

  size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }
  // (key, main value) in key order. There is no mutable access: every
  // change goes through set() or set_with_aux().
  const_iterator begin() const { return values_.begin(); }
  const_iterator end() const { return values_.end(); }
  const Map& values() const { return values_; }

 private:
  static std::string key_text(const K& key) {
    if constexpr (requires { repr(key); }) {
      return repr(key);
    } else {
      return "missing key";
    }
  }

  Map values_;
  std::map<K, Aux> aux_;
};

// A key as it comes from untyped data: a byte string or a text.
using DictKey = std::variant<Bytes, std::string>;

namespace detail {
// TypeError "<key repr> must be of type <type>".
[[noreturn]] void throw_wrong_key_type(const DictKey& key, bool want_bytes);
}  // namespace detail

// A map whose keys must all be byte strings (`Key` = Bytes) or all text
// (`Key` = std::string). Every access with a key of the other kind -- storing,
// reading, defaulting, getting, deleting, constructing -- fails with
// TypeError "<key repr> must be of type bytes" (or "... of type str").
template <typename Key, typename V>
class TypedKeyDict {
  static_assert(std::is_same_v<Key, Bytes> || std::is_same_v<Key, std::string>);

 public:
  using Map = std::map<Key, V>;
  using const_iterator = typename Map::const_iterator;

  TypedKeyDict() = default;
  explicit TypedKeyDict(const std::vector<std::pair<DictKey, V>>& entries) {
    for (const auto& [key, value] : entries) set(key, value);
  }

  void set(const DictKey& key, V value) { map_.insert_or_assign(check(key), std::move(value)); }
  // The value; KeyError for a missing key.
  const V& at(const DictKey& key) const {
    const Key& k = check(key);
    auto it = map_.find(k);
    if (it == map_.end()) throw KeyError(repr(k));
    return it->second;
  }
  // The value, or `default_value` for a missing key.
  std::optional<V> get(const DictKey& key, std::optional<V> default_value = std::nullopt) const {
    auto it = map_.find(check(key));
    if (it == map_.end()) return default_value;
    return it->second;
  }
  // The value, after storing `default_value` when the key was missing.
  V& setdefault(const DictKey& key, V default_value) {
    return map_.try_emplace(check(key), std::move(default_value)).first->second;
  }
  bool contains(const DictKey& key) const { return map_.count(check(key)) != 0; }
  // KeyError for a missing key.
  void erase(const DictKey& key) {
    const Key& k = check(key);
    if (map_.erase(k) == 0) throw KeyError(repr(k));
  }

  size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  const Map& map() const { return map_; }

 private:
  static const Key& check(const DictKey& key) {
    if (const Key* k = std::get_if<Key>(&key)) return *k;
    detail::throw_wrong_key_type(key, std::is_same_v<Key, Bytes>);
  }

  Map map_;
};

template <typename V>
using BytesKeyDict = TypedKeyDict<Bytes, V>;
template <typename V>
using UnicodeKeyDict = TypedKeyDict<std::string, V>;

}  // namespace orvanta::util
