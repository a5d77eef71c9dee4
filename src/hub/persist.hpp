#pragma once
// The hub's files: state.json (the app table) and library.json (the document
// library). Hub reads them when it is made and writes them through its delayed
// writers (Hub::schedule_save, Hub::schedule_library_save); this is the text
// of state.json.

#include <functional>
#include <string>
#include <vector>

#include "hub/client_state.hpp"

namespace vasmid::hub {

// Appends state.json's text for these apps to buffer, calling drain after each
// app so that a writer can pass the text on in pieces (and clear the buffer).
void write_state(std::string& buffer, const std::vector<ClientState>& apps,
                 const std::function<void(std::string&)>& drain);

}  // namespace vasmid::hub
