/*
 * Builds a JSON object by setting the given pairs one by one, in list order.
 */
#include "web/json_util.hpp"

namespace vasmid::web {

json::Object object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members) {
  json::Object out;
  for (const auto& [key, value] : members) out.set(key, value);
  return out;
}

}  // namespace vasmid::web
