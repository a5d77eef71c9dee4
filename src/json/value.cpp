/*
 * Keeps an object's members in two parallel vectors, where position i in keys_ belongs to position
 * i in values_. Lookups go through index_of, which scans small objects and builds a hash index for
 * larger ones on first need. The index holds views into the key strings, so code that moves or
 * removes keys has to drop it.
 */
#include "json/value.hpp"

#include <memory>

namespace vasmid::json {

namespace {
// Below this many members a linear scan beats hashing.
constexpr std::size_t kIndexFrom = 16;
}  // namespace

Raw::Raw(std::string_view text) : size_(text.size()) {
  std::shared_ptr<char[]> data = std::make_shared_for_overwrite<char[]>(size_);
  text.copy(data.get(), size_);
  data_ = std::move(data);
}

// The index is left out because its views point at the other object's strings; the copy builds its
// own when a lookup needs it.
Object::Object(const Object& other) : keys_(other.keys_), values_(other.values_) {}

Object& Object::operator=(const Object& other) {
  if (this != &other) {
    keys_ = other.keys_;
    values_ = other.values_;
    index_.reset();
  }
  return *this;
}

Object::~Object() = default;

const Value& Object::value_at(std::size_t i) const { return values_[i]; }
Value& Object::value_at(std::size_t i) { return values_[i]; }

// Runs inside const lookups, hence the mutable index_. emplace keeps the first of equal keys, the
// same one the linear scan would find.
void Object::reindex() const {
  index_ = std::make_unique<std::unordered_map<std::string_view, std::size_t>>();
  index_->reserve(keys_.size() * 2);
  for (std::size_t i = 0; i < keys_.size(); ++i) index_->emplace(keys_[i], i);
}

std::optional<std::size_t> Object::index_of(std::string_view key) const {
  if (keys_.size() < kIndexFrom) {
    for (std::size_t i = 0; i < keys_.size(); ++i)
      if (keys_[i] == key) return i;
    return std::nullopt;
  }
  if (!index_) reindex();
  auto it = index_->find(key);
  if (it == index_->end()) return std::nullopt;
  return it->second;
}

const Value* Object::find(std::string_view key) const {
  auto i = index_of(key);
  return i ? &values_[*i] : nullptr;
}

Value* Object::find(std::string_view key) {
  auto i = index_of(key);
  return i ? &values_[*i] : nullptr;
}

Value& Object::set(std::string_view key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return *existing;
  }
  return append_new(std::string(key), std::move(value));
}

Value& Object::append_new(std::string key, Value value) {
  // A growing vector of keys moves its strings, and short strings live inside
  // the object: the index's views would dangle, so rebuild it on demand.
  if (keys_.size() == keys_.capacity()) index_.reset();
  keys_.push_back(std::move(key));
  values_.push_back(std::move(value));
  // The view must be of the string in its final place in keys_, not of the moved-from parameter.
  if (index_) index_->emplace(keys_.back(), keys_.size() - 1);
  return values_.back();
}

Value& Object::operator[](std::string_view key) {
  if (Value* existing = find(key)) return *existing;
  return append_new(std::string(key), Value());
}

bool Object::erase(std::string_view key) {
  auto i = index_of(key);
  if (!i) return false;
  keys_.erase(keys_.begin() + static_cast<std::ptrdiff_t>(*i));
  values_.erase(values_.begin() + static_cast<std::ptrdiff_t>(*i));
  // Later members have moved down one position, so the stored positions and views no longer match.
  index_.reset();
  return true;
}

// Order counts: the same members in another order compare unequal.
bool operator==(const Object& a, const Object& b) {
  return a.keys_ == b.keys_ && a.values_ == b.values_;
}

}  // namespace vasmid::json
