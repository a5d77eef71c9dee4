#pragma once
// Building the small JSON objects of the answers, members in the order written.

#include <initializer_list>
#include <string_view>
#include <utility>

#include "json/value.hpp"

namespace vasmid::web {

json::Object object_of(std::initializer_list<std::pair<std::string_view, json::Value>> members);

}  // namespace vasmid::web
