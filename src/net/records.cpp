/*
 * Turns a raw request body into an object that holds just the fields a record names, or into a
 * list of error entries. The text is parsed, then each field is looked up and converted to its
 * declared type, and the outcome goes either to the result or to the errors. Faults of the body as
 * a whole end the work at once, while field faults are gathered so that one answer reports them
 * together. The converters report a fault as a type and message pair, and the caller adds the
 * place and the offending value.
 */
#include "net/records.hpp"

#include <charconv>
#include <cstdlib>
#include <variant>
#include <cmath>

#include "json/json.hpp"

namespace vasmid::net {

namespace {

// Builds the path to a fault: loc() is ["body"], and loc("items", 2) is ["body", "items", 2].
json::Value loc(std::string_view field = {}, std::optional<std::size_t> index = std::nullopt) {
  json::Array a{json::Value("body")};
  if (!field.empty()) a.emplace_back(field);
  if (index) a.emplace_back(static_cast<long long>(*index));
  return json::Value(std::move(a));
}

json::Value entry(std::string_view type, json::Value where, std::string_view msg, json::Value input) {
  json::Object o;
  o.append_new("type", json::Value(type));
  o.append_new("loc", std::move(where));
  o.append_new("msg", json::Value(msg));
  o.append_new("input", std::move(input));
  return json::Value(std::move(o));
}

// The range from tab to carriage return also takes in line feed, vertical tab and form feed. The
// character test does not depend on the locale.
std::string_view trim_ascii_space(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Holds views only, so both texts must outlive it; the values built here use string literals.
struct Failure {
  std::string_view type;
  std::string_view msg;
};

constexpr Failure kIntType{"int_type", "Input should be a valid integer"};
constexpr Failure kIntFromFloat{"int_from_float", "Input should be a valid integer, got a number with a fractional part"};
constexpr Failure kIntParsing{"int_parsing", "Input should be a valid integer, unable to parse string as an integer"};
constexpr Failure kIntSize{"int_parsing_size", "Unable to parse input string as an integer, exceeded maximum size"};

// Decimal integer text: optional sign, digits, optionally a fraction of zeros ("7.0").
std::variant<std::int64_t, Failure> int_from_text(std::string_view raw) {
  std::string_view s = trim_ascii_space(raw);
  if (const auto dot = s.find('.'); dot != std::string_view::npos) {
    const std::string_view frac = s.substr(dot + 1);
    // "7.5" stops here, while "7.0" and "7." go on as "7". An exponent such as "1e3" is left for
    // the digit check below, which refuses it.
    if (frac.find_first_not_of('0') != std::string_view::npos) return kIntParsing;
    s = s.substr(0, dot);
  }
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
  // One sign at most was removed, so "+-7" still has a '-' among its digits and fails, as do a
  // lone sign and ".0", which has nothing before the dot.
  if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos) return kIntParsing;
  // std::from_chars accepts a minus sign but no plus sign, so "+7" has to be passed as "7".
  if (s.front() == '+') s.remove_prefix(1);
  std::int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range) return kIntSize;
  if (ec != std::errc() || end != s.data() + s.size()) return kIntParsing;
  return v;
}

// Either returns the value in the form the field type promises or says why it does not fit. Null
// gets no special treatment here: the caller settles nullable fields first, so a null that arrives
// fails for every type except any.
std::variant<json::Value, Failure> convert(FieldType type, const json::Value& v) {
  switch (type) {
    case FieldType::any:
      return v;
    case FieldType::string:
      if (v.is_string()) return v;
      return Failure{"string_type", "Input should be a valid string"};
    case FieldType::integer: {
      if (v.kind() == json::Kind::integer) return v;
      if (v.kind() == json::Kind::big_integer) return kIntSize;
      if (v.is_bool()) return json::Value(v.as_bool() ? 1 : 0);
      if (v.is_double()) {
        const double d = v.as_double();
        // NaN and the infinities are reported as no integer at all, 7.5 as a number with a
        // fraction. Both must be ruled out before the cast further down, as must values beyond 64
        // bits, because converting them would be undefined behaviour.
        if (!std::isfinite(d) || d != std::trunc(d)) return std::isfinite(d) ? kIntFromFloat : kIntType;
        // 2^63 is exactly representable; everything from it on is out of range.
        if (d >= 9223372036854775808.0 || d < -9223372036854775808.0) return kIntSize;
        return json::Value(static_cast<long long>(d));
      }
      if (v.is_string()) {
        auto r = int_from_text(v.as_string());
        if (auto* i = std::get_if<std::int64_t>(&r)) return json::Value(static_cast<long long>(*i));
        return std::get<Failure>(r);
      }
      return kIntType;
    }
    case FieldType::number: {
      constexpr Failure kFloat{"float_type", "Input should be a valid number"};
      if (v.is_double()) return v;
      if (v.kind() == json::Kind::integer) return json::Value(static_cast<double>(v.as_int()));
      // The digits are read from their text because the value does not fit 64 bits; the double is
      // an approximation once its precision is exceeded.
      if (v.kind() == json::Kind::big_integer) return json::Value(std::strtod(v.as_big().text.c_str(), nullptr));
      if (v.is_bool()) return json::Value(v.as_bool() ? 1.0 : 0.0);
      if (v.is_string()) {
        const std::string s(trim_ascii_space(v.as_string()));
        // Without this test empty text would pass as 0.0, since strtod would stop at its start,
        // which is also its end.
        if (s.empty()) return kFloat;
        char* end = nullptr;
        const double d = std::strtod(s.c_str(), &end);
        // strtod must have used up the whole text, so "1.5kg" fails. It also reads hexadecimal
        // such as "0x10", which the search for x keeps out.
        if (end != s.c_str() + s.size() || s.find_first_of("xX") != std::string::npos) return kFloat;
        return json::Value(d);
      }
      return kFloat;
    }
    case FieldType::boolean: {
      constexpr Failure kBool{"bool_type", "Input should be a valid boolean"};
      if (v.is_bool()) return v;
      // Only 0 and 1 count as booleans; 2 falls through to the failure at the end.
      if (v.kind() == json::Kind::integer && (v.as_int() == 0 || v.as_int() == 1)) return json::Value(v.as_int() == 1);
      if (v.is_double() && (v.as_double() == 0.0 || v.as_double() == 1.0)) return json::Value(v.as_double() == 1.0);
      if (v.is_string()) {
        std::string s;
        // Lowercases ASCII letters so that "Yes" and "TRUE" match the word lists. Blanks are not
        // trimmed, so " true" is refused.
        for (char c : v.as_string()) s += static_cast<char>((c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c);
        for (std::string_view t : {"1", "on", "t", "true", "y", "yes"})
          if (s == t) return json::Value(true);
        for (std::string_view f : {"0", "off", "f", "false", "n", "no"})
          if (s == f) return json::Value(false);
      }
      return kBool;
    }
    case FieldType::object:
      if (v.is_object()) return v;
      return Failure{"dict_type", "Input should be a valid dictionary"};
    case FieldType::list_of_objects:
      if (v.is_array()) return v;  // elements are checked by the caller, one entry each
      return Failure{"list_type", "Input should be a valid list"};
  }
  return Failure{"type_error", "Unsupported field type"};
}

}  // namespace

std::optional<json::Object> validate_record(const BodyRecord& record, std::string_view body, json::Array& errors) {
  // Clearing first matters because an empty list at the end is what decides success; entries left
  // from an earlier call would fail a good body.
  errors.clear();
  if (trim_ascii_space(body).empty()) {
    errors.push_back(entry("missing", loc(), "Field required", json::Value(nullptr)));
    return std::nullopt;
  }
  json::Value parsed;
  try {
    parsed = json::parse(body);
  } catch (const json::ParseError& e) {
    json::Value e_entry = entry("json_invalid", loc(), "JSON decode error", json::Value(json::Object{}));
    json::Object ctx;
    ctx.append_new("error", json::Value(e.what()));
    e_entry.as_object().append_new("ctx", json::Value(std::move(ctx)));
    errors.push_back(std::move(e_entry));
    return std::nullopt;
  }
  // This pointer looks into parsed, which must therefore stay unmoved while the fields are read.
  // It is moved from only in the branch below, which returns.
  const json::Object* in = parsed.if_object();
  if (!in) {
    errors.push_back(entry("model_attributes_type", loc(),
                           "Input should be a valid dictionary or object to extract fields from", std::move(parsed)));
    return std::nullopt;
  }

  json::Object out;
  for (const Field& f : record.fields) {
    const json::Value* v = in->find(f.name);
    if (!v) {
      if (f.default_value) {
        out.append_new(f.name, *f.default_value);
      } else {
        // The whole body is copied into the entry, not moved, since later fields are still looked
        // up in it.
        errors.push_back(entry("missing", loc(f.name), "Field required", parsed));
      }
      continue;
    }
    // Null in a nullable field is kept as null and does not turn into the default, which is for
    // absent fields only.
    if (v->is_null() && f.nullable) {
      out.append_new(f.name, json::Value(nullptr));
      continue;
    }
    auto converted = convert(f.type, *v);
    if (auto* fail = std::get_if<Failure>(&converted)) {
      errors.push_back(entry(fail->type, loc(f.name), fail->msg, *v));
      continue;
    }
    if (f.type == FieldType::list_of_objects) {
      bool ok = true;
      const json::Array& items = v->as_array();
      for (std::size_t i = 0; i < items.size(); ++i) {
        // Bad elements each get their own entry: [{}, 1, "a"] yields two, with indexes 1 and 2.
        // The field is then left out of the result.
        if (items[i].is_object()) continue;
        errors.push_back(entry("dict_type", loc(f.name, i), "Input should be a valid dictionary", items[i]));
        ok = false;
      }
      if (!ok) continue;
    }
    out.append_new(f.name, std::move(std::get<json::Value>(converted)));
  }
  // One fault anywhere discards the fields already converted, so a caller does not get a partly
  // filled object.
  if (!errors.empty()) return std::nullopt;
  return out;
}

}  // namespace vasmid::net
