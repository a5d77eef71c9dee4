#pragma once
// The shared document library: answering an app's index and accepting offered
// documents, with their forward to the other apps. The documents themselves
// are Hub::library; this runs on the loop thread with the hub.

#include <boost/asio/awaitable.hpp>

#include <vector>

#include "hub/client_state.hpp"
#include "hub/hub.hpp"
#include "json/value.hpp"

namespace vasmid::hub {

// Library messages of an app (the dispatch passes {} / [] for empty members).
asio::awaitable<void> library_index(Hub& hub, ClientPtr client, json::Value items);
asio::awaitable<void> library_put(Hub& hub, ClientPtr client, json::Value docs);

// Splits documents into batches whose JSON texts add up to at most
// LIBRARY_CHUNK characters, except that a longer document forms a batch alone.
std::vector<json::Array> chunks(const json::Array& docs);

}  // namespace vasmid::hub
