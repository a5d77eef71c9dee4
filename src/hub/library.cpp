#include "hub/library.hpp"

#include <cmath>
#include <string_view>

#include "json/convert.hpp"
#include "json/json.hpp"

namespace vasmid::hub {

namespace {

bool is_kind(const json::Value* kind) {
  const std::string* k = kind ? kind->if_string() : nullptr;
  return k && (*k == "agent" || *k == "process" || *k == "memory" || *k == "dbentry");
}

// An offered version or index value: empty gives 0; numbers, booleans and
// numeral texts their value; anything else throws ConversionError.
double offered_version(const json::Value* v) { return json::is_empty(v) ? 0.0 : json::to_number(*v); }

// A stored document's version. Numbers and booleans compare by value. Other
// kinds can only come from a hand-edited library.json (an accepted offer always
// converts): they count as their offered conversion would, and as `missing` when
// they have none, so one odd document never breaks every app's sync.
double stored_version(const json::Value& doc, double missing) {
  const json::Value* updated = doc.find("updated");
  if (updated == nullptr) return missing;
  try {
    return offered_version(updated);
  } catch (const json::ConversionError&) {
    return missing;
  } catch (const json::OverflowError&) {
    return updated->as_big().text[0] == '-' ? -HUGE_VAL : HUGE_VAL;
  }
}

// Where each batch of items with these JSON text lengths ends (one past its
// last item). A batch adds up to at most LIBRARY_CHUNK, except that a longer
// item forms a batch of its own; the ", " between items is not counted.
std::vector<std::size_t> batch_ends(const std::vector<std::size_t>& lengths) {
  std::vector<std::size_t> ends;
  std::size_t first = 0;  // of the current batch
  std::size_t size = 0;
  for (std::size_t i = 0; i < lengths.size(); ++i) {
    if (i > first && size + lengths[i] > LIBRARY_CHUNK) {
      ends.push_back(i);
      first = i;
      size = 0;
    }
    size += lengths[i];
  }
  if (!lengths.empty()) ends.push_back(lengths.size());
  return ends;
}

// The documents' written texts in batches, each batch's texts joined by ", "
// (the inside of a "docs" array).
std::vector<std::string> batch_texts(const std::vector<std::string>& texts) {
  std::vector<std::size_t> lengths;
  lengths.reserve(texts.size());
  for (const std::string& text : texts) lengths.push_back(text.size());
  std::vector<std::string> batches;
  std::size_t first = 0;
  for (const std::size_t end : batch_ends(lengths)) {
    std::string& batch = batches.emplace_back();
    for (std::size_t i = first; i < end; ++i) {
      if (i > first) batch += ", ";
      batch += texts[i];
    }
    first = end;
  }
  return batches;
}

}  // namespace

std::vector<json::Array> chunks(const json::Array& docs) {
  std::vector<std::size_t> lengths;
  lengths.reserve(docs.size());
  for (const json::Value& doc : docs) lengths.push_back(json::dump(doc).size());
  std::vector<json::Array> batches;
  std::size_t first = 0;
  for (const std::size_t end : batch_ends(lengths)) {
    batches.emplace_back(docs.begin() + static_cast<std::ptrdiff_t>(first), docs.begin() + static_cast<std::ptrdiff_t>(end));
    first = end;
  }
  return batches;
}

asio::awaitable<void> library_index(Hub& hub, ClientPtr client, json::Value items) {
  client->library = true;
  // Steps up to the first send run without a wait: documents, wanted uids and
  // total come from one moment of the library.
  OrderedMap<std::string, double> index;
  if (!json::is_empty(items)) {
    const json::Object* members = items.if_object();
    if (members == nullptr) throw ProtocolError("library_index: items is not an object");
    for (std::size_t i = 0; i < members->size(); ++i)
      index.set(members->key_at(i), offered_version(&members->value_at(i)));
  }
  std::vector<std::string> to_send;
  for (const auto& [uid, doc] : hub.library) {
    const double* theirs = index.find(uid);
    if (stored_version(doc, 0.0) > (theirs ? *theirs : -1.0)) to_send.push_back(json::dump(doc));
  }
  std::string want = "[";
  for (const auto& [uid, theirs] : index) {
    const json::Value* doc = hub.library.find(uid);
    if (theirs > (doc ? stored_version(*doc, -1.0) : -1.0)) {
      if (want.size() > 1) want += ", ";
      json::dump_string_to(want, uid);
    }
  }
  want += ']';
  if (!client->ws) co_return;

  std::vector<std::string> batches = batch_texts(to_send);
  if (batches.empty()) batches.emplace_back();
  const std::string total = std::to_string(to_send.size());
  for (std::size_t i = 0; i < batches.size(); ++i) {
    std::string text = "{\"type\": \"library_docs\", \"docs\": [";
    text += batches[i];
    text += "], \"want\": ";
    text += i == 0 ? want : "[]";
    text += ", \"total\": ";
    text += total;
    text += '}';
    // Looked up afresh: the app may have been taken offline meanwhile. Each
    // message is written before the next is built, so a big library never
    // waits in the queue whole; only this app's own handler waits.
    const PeerPtr ws = client->ws;
    if (!ws) throw ProtocolError("library_index: the app's connection is gone");
    ws->send(make_text(std::move(text)));
    co_await ws->flushed();
  }
}

asio::awaitable<void> library_put(Hub& hub, ClientPtr client, json::Value docs) {
  // Test and store of every element run without a wait, so offers of two apps
  // never interleave.
  // Texts are written at acceptance: a uid accepted twice in one offer is
  // forwarded in both versions, in order.
  std::vector<std::string> accepted;
  if (json::Array* elements = docs.if_array()) {
    for (json::Value& element : *elements) {
      const json::Value* uid = element.find("uid");
      if (!element.is_object() || !is_kind(element.find("kind")) || uid == nullptr || !uid->is_string()) continue;
      const double version = offered_version(element.find("updated"));
      const json::Value* stored = hub.library.find(uid->as_string());
      const double current = stored ? stored_version(*stored, -1.0) : -1.0;
      if (version > current) {
        accepted.push_back(json::dump(element));
        std::string key = uid->as_string();
        hub.library.set(key, std::move(element));
      }
    }
  } else if (!docs.is_object() && !docs.is_string()) {
    // An object or a text offers nothing; a number or a Boolean is malformed.
    throw ProtocolError("library_put: docs is not a list");
  }
  if (accepted.empty()) co_return;
  hub.schedule_library_save();

  // Written once; every receiving app gets the same texts.
  std::vector<Text> messages;
  for (const std::string& batch : batch_texts(accepted)) {
    std::string text = "{\"type\": \"library_docs\", \"docs\": [";
    text += batch;
    text += "], \"want\": []}";
    messages.push_back(make_text(std::move(text)));
  }
  // Handed over without a wait: a slow app holds up nobody, and the table
  // stays as it is throughout.
  for (const auto& [id, record] : hub.clients()) {
    if (record == client || !record->library || !record->online || !record->ws) continue;
    try {
      for (const Text& message : messages) record->ws->send(message);
    } catch (const ConnectionClosed&) {
      // This app gets none of the rest; the next app follows.
    }
  }
}

}  // namespace vasmid::hub
