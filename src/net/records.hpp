#pragma once
// Body records: the JSON shape a route expects of its request body, checked
// before the handler runs.
//
// A body that does not fit is answered 422 {"detail": [entry, ...]} with one
// entry per fault, in field order, each an object with members in this order:
//   "type"  machine-readable kind (table below)
//   "loc"   where: ["body"] for the body as a whole, ["body", field] for a
//           field, ["body", field, index] for an element of a list field
//   "msg"   English text for people
//   "input" the offending value (for "missing" of a field: the whole body
//           object; for "missing" of the body: null)
// and, for "json_invalid" only, "ctx": {"error": reader's message}.
//
//   type                   msg
//   json_invalid           "JSON decode error"                 (body is no JSON)
//   missing                "Field required"                    (empty body, or absent field)
//   model_attributes_type  "Input should be a valid dictionary or object to extract fields from"
//   string_type            "Input should be a valid string"
//   int_type               "Input should be a valid integer"
//   int_from_float         "Input should be a valid integer, got a number with a fractional part"
//   int_parsing            "Input should be a valid integer, unable to parse string as an integer"
//   int_parsing_size       "Unable to parse input string as an integer, exceeded maximum size"
//   float_type             "Input should be a valid number"
//   bool_type              "Input should be a valid boolean"
//   dict_type              "Input should be a valid dictionary"
//   list_type              "Input should be a valid list"
//
// Members the record does not name are ignored and not passed on.

#include <optional>
#include <string>
#include <vector>

#include "json/value.hpp"

namespace vasmid::net {

enum class FieldType {
  string,           // JSON string only
  integer,          // 64-bit: integers; true/false as 1/0; doubles without fraction;
                    // strings of a decimal integer (white space around allowed)
  number,           // integers and doubles; numeric strings; true/false as 1.0/0.0 -> double
  boolean,          // true/false; 0/1; the usual words ("true", "no", "1", ...)
  object,           // any JSON object
  list_of_objects,  // a JSON array whose every element is an object
  any,              // anything, passed on unchanged
};

struct Field {
  std::string name;
  FieldType type = FieldType::string;
  bool nullable = false;                    // null is accepted as it is
  std::optional<json::Value> default_value; // nullopt: required

  static Field required(std::string name, FieldType type, bool nullable = false) {
    return Field{std::move(name), type, nullable, std::nullopt};
  }
  static Field optional(std::string name, FieldType type, json::Value default_value, bool nullable = false) {
    return Field{std::move(name), type, nullable, std::move(default_value)};
  }
};

struct BodyRecord {
  std::vector<Field> fields;
};

// Validates the raw body against the record. On success the result holds every
// field of the record, in the record's order, converted (an integer field holds
// an int64, a number field a double) or set to its default. On failure it is
// nullopt and errors holds the 422 entries.
std::optional<json::Object> validate_record(const BodyRecord& record, std::string_view body, json::Array& errors);

}  // namespace vasmid::net
