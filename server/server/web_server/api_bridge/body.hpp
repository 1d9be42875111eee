#pragma once

// A bridged call's body, read once from the text the client sent. The
// service's document of it is built in one forward pass of simdjson's
// on-demand reader; a member named twice in one object is refused, as the
// translators' record readers refuse it, where a document would keep the
// last value and send upstream what the client may not have meant.

#include "common/json.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace server::web_server::api_bridge::body {

// Why a body was refused: the reason as the client is told it.
struct Refused {
  std::string reason;
};

// The document of `text`, which the house parser would give too (numbers,
// strings and member order alike), or why it was refused: "duplicate field
// `<key>`", or the house parser's own message for text that is no JSON.
std::variant<common::Json, Refused> read(std::string_view text);

// Whether `text`, a body `read` gives a document of, is that document as
// common::json::compact writes it, so that a body passed on unedited can go
// as it came: nothing blank outside its strings, every string escaped as the
// writer escapes it, every number as the writer writes the value read from
// it (an integer of 64 bits but "-0", a double in its shortest form).
bool written_compact(std::string_view text);

// What the route keeps of a body whose document it does not build.
struct Checked {
  // The model as `wire_model` reads it from the document.
  std::optional<std::string> model;
};

// The same checks as `read`, building nothing: for a body whose text only the
// translator reads. Text the house parser reads otherwise gives what `read`
// gives.
std::variant<Checked, common::Json, Refused> check(std::string_view text);

// `text` with the two members a Gemini route adds from its path ("__hm_model"
// and "__hm_stream") written after the client's own, without reading it
// again; text whose root is no object is returned as it is, for its reader
// to refuse.
std::string with_gemini_route(std::string_view text, std::string_view model, bool stream);

}  // namespace server::web_server::api_bridge::body
