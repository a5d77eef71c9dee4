#pragma once
// The hub's side of the app protocol: applying an app's message to its record,
// and sending a message to an app. Runs on the loop thread with the hub.

#include <boost/asio/awaitable.hpp>

#include <string>

#include "hub/client_state.hpp"
#include "hub/hub.hpp"
#include "json/value.hpp"

namespace vasmid::hub {

// Applies one app message to the app's record (see the protocol notes in
// protocol.cpp). Errors leave it and end the app's connection.
asio::awaitable<void> client_message(Hub& hub, ClientPtr client, json::Value msg);

// Hands msg to the app with that id; false when it is unknown or has no
// connection. A connection that is closed or failed throws ConnectionClosed.
asio::awaitable<bool> to_client(Hub& hub, std::string client_id, json::Value msg);

}  // namespace vasmid::hub
