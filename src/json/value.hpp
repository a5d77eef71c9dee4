#pragma once
// The one JSON value type of the system. Objects keep member order; integers of
// any size keep their exact digits; a Raw value is already-written JSON text that
// the writers splice in unchanged (the hub stores each event that way).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

namespace vasmid::json {

class Value;
using Array = std::vector<Value>;

// Ordered object: members stay in insertion order; assigning to an existing key
// keeps its place. Lookup is linear for small objects and hashed once an object
// grows, so a message with 100,000 members is not quadratic to read.
class Object {
 public:
  Object() = default;
  Object(const Object& other);
  Object(Object&&) noexcept = default;
  Object& operator=(const Object& other);
  Object& operator=(Object&&) noexcept = default;
  ~Object();

  std::size_t size() const { return keys_.size(); }
  bool empty() const { return keys_.empty(); }

  const Value* find(std::string_view key) const;
  Value* find(std::string_view key);
  bool contains(std::string_view key) const { return find(key) != nullptr; }

  // Sets key to value: in place when present, appended otherwise.
  Value& set(std::string_view key, Value value);
  // Appends without looking for an existing key; the caller guarantees it is new.
  Value& append_new(std::string key, Value value);
  // The member's value, appended as null when absent.
  Value& operator[](std::string_view key);
  // Removes the key, keeping the order of the others. False when absent.
  bool erase(std::string_view key);

  const std::string& key_at(std::size_t i) const { return keys_[i]; }
  const Value& value_at(std::size_t i) const;
  Value& value_at(std::size_t i);

  friend bool operator==(const Object& a, const Object& b);

 private:
  std::optional<std::size_t> index_of(std::string_view key) const;
  void reindex() const;

  std::vector<std::string> keys_;
  std::vector<Value> values_;
  // Built lazily for large objects; keys are the strings in keys_.
  mutable std::unique_ptr<std::unordered_map<std::string_view, std::size_t>> index_;
};

// A whole number too large for 64 bits, kept as its decimal text ("-123...").
struct BigInt {
  std::string text;
  friend bool operator==(const BigInt&, const BigInt&) = default;
};

// JSON text written elsewhere, spliced verbatim by the writers. Immutable and
// shared: a copy of the value copies a pointer, so a snapshot of many events
// costs no second copy of their texts and may be read on another thread. One
// allocation holds the count and the characters.
class Raw {
 public:
  explicit Raw(std::string_view text);
  std::string_view text() const { return {data_.get(), size_}; }
  friend bool operator==(const Raw& a, const Raw& b) { return a.text() == b.text(); }

 private:
  std::shared_ptr<const char[]> data_;
  std::size_t size_ = 0;
};

enum class Kind { null, boolean, integer, big_integer, number, string, array, object, raw };

class Value {
 public:
  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(std::int64_t{i}) {}
  Value(long i) : v_(std::int64_t{i}) {}
  Value(long long i) : v_(std::int64_t{i}) {}
  Value(unsigned u) : v_(std::int64_t{u}) {}
  Value(double d) : v_(d) {}
  Value(BigInt b) : v_(std::move(b)) {}
  Value(Raw r) : v_(std::move(r)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Array a) : v_(std::move(a)) {}
  Value(Object o) : v_(std::move(o)) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  // Any whole number, 64-bit or bigger.
  bool is_integer() const { return kind() == Kind::integer || kind() == Kind::big_integer; }
  bool is_double() const { return kind() == Kind::number; }
  bool is_number() const { return is_integer() || is_double(); }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_raw() const { return kind() == Kind::raw; }

  // Checked accessors: throw std::logic_error on the wrong kind.
  bool as_bool() const { return get<bool>(); }
  std::int64_t as_int() const { return get<std::int64_t>(); }
  const BigInt& as_big() const { return get<BigInt>(); }
  double as_double() const { return get<double>(); }
  const std::string& as_string() const { return get<std::string>(); }
  std::string& as_string() { return get<std::string>(); }
  const Array& as_array() const { return get<Array>(); }
  Array& as_array() { return get<Array>(); }
  const Object& as_object() const { return get<Object>(); }
  Object& as_object() { return get<Object>(); }
  const Raw& as_raw() const { return get<Raw>(); }

  // Pointer access: nullptr on the wrong kind.
  const std::string* if_string() const { return std::get_if<std::string>(&v_); }
  const Array* if_array() const { return std::get_if<Array>(&v_); }
  Array* if_array() { return std::get_if<Array>(&v_); }
  const Object* if_object() const { return std::get_if<Object>(&v_); }
  Object* if_object() { return std::get_if<Object>(&v_); }

  // Member of an object; nullptr when this is no object or the key is absent.
  const Value* find(std::string_view key) const {
    const Object* o = if_object();
    return o ? o->find(key) : nullptr;
  }

  // Structural equality (same kind and content; 1 and 1.0 differ). For tests.
  friend bool operator==(const Value& a, const Value& b) { return a.v_ == b.v_; }

 private:
  template <class T>
  const T& get() const {
    if (const T* p = std::get_if<T>(&v_)) return *p;
    throw std::logic_error("json: value has another kind");
  }
  template <class T>
  T& get() {
    if (T* p = std::get_if<T>(&v_)) return *p;
    throw std::logic_error("json: value has another kind");
  }

  std::variant<std::nullptr_t, bool, std::int64_t, BigInt, double, std::string, Array, Object, Raw> v_;
};

}  // namespace vasmid::json
