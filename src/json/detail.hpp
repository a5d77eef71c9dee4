#pragma once
// Pieces of the one-line form that the reader shares with the writers, so that
// an element the reader writes out directly reads exactly as dump() would.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vasmid::json::detail {

// The length of the run at the start of s of printable ASCII (blank to tilde)
// other than the quotation mark and the backslash: the bytes that every string
// form keeps as they are.
std::size_t printable_run(std::string_view s);
// One code point in the one-line form's escaping (no quotes around it).
void append_escaped(std::string& out, std::uint32_t code_point);
// UTF-8 (or WTF-8) text in the one-line form's escaping (no quotes around it).
void append_escaped(std::string& out, std::string_view utf8);
// The shortest round-trip text of a double in the one-line form's layout.
void append_double(std::string& out, double d);

}  // namespace vasmid::json::detail
