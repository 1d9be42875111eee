#pragma once

// The interface of one wire format's translator. Every operation may fail
// with an ApiBridgeError: invalid request for a client body that cannot be
// read, invalid response for an upstream answer or chunk, conversion failed
// for a value that cannot be written.

#include "hm_ai_api_bridge/json.hpp"
#include "hm_ai_api_bridge/stream.hpp"
#include "hm_ai_api_bridge/universal/model.hpp"

#include <span>
#include <string_view>
#include <vector>

namespace hm_ai_api_bridge::translator {

class WireTranslator {
 public:
  virtual ~WireTranslator() = default;

  virtual universal::model::UniversalRequest decode_request(std::string_view body) const = 0;
  // The upstream body, which the provider adjustments then edit in place.
  virtual json::Value encode_request(const universal::model::UniversalRequest& request) const = 0;
  virtual std::vector<stream::UniversalEvent> decode_response(std::string_view body) const = 0;
  virtual std::vector<stream::UniversalEvent> decode_stream_chunk(std::string_view chunk,
                                                                  stream::EncodeState& state) const = 0;
  // Called once after the upstream stream ended normally: the events that
  // close what its chunks left open (a usage that followed the finish).
  virtual std::vector<stream::UniversalEvent> decode_stream_end(stream::EncodeState& state) const = 0;
  virtual std::vector<stream::WireEvent> encode_events(std::span<const stream::UniversalEvent> events,
                                                       stream::EncodeState& state) const = 0;
};

// Upstream events that no universal event covers mean something only to a
// client of the upstream's own format (another client's reader refuses
// them): between two formats they are dropped.
void keep_for_client(std::vector<stream::UniversalEvent>& events, universal::model::WireFormat upstream,
                     universal::model::WireFormat client);

}  // namespace hm_ai_api_bridge::translator
