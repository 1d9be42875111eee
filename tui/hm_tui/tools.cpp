/*
 * Turns the JSON of a tool call update into short readable text: a multi-line message for the
 * transcript and a one-line activity text. Both take the same path: a label is picked, the kind is
 * worked out from label, names and fields, the status is read, and the kind decides where the
 * detail is looked for. Values may sit in the update itself, in its nested toolCall object or in
 * an argument container of either, so the lookups go through these in a fixed order and the first
 * usable value wins. A missing or mistyped field counts as absent.
 */
#include "hm_tui/tools.hpp"

#include "hm_tui/chat_modes.hpp"
#include "hm_tui/text.hpp"

namespace hm_tui::chat {

using common::Json;

namespace {

// A static object, so at can return a reference for a missing key without it dangling.
const Json kNull;

// u[key], or null.
const Json& at(const Json& value, std::string_view key) {
  // A value that is no object gives null too, so calls nest without checks: at(at(u, "input"),
  // "path") is null when there is no input.
  if (!value.is_object()) return kNull;
  const auto found = value.find(key);
  return found == value.end() ? kNull : *found;
}

const Json& tool_call(const Json& u) { return at(u, "toolCall"); }

// The order of the places is their priority.
std::optional<std::string> first_text(std::initializer_list<std::pair<const Json*, std::string_view>> places) {
  for (const auto& [object, key] : places)
    if (auto text = trimmed_text(*object, key)) return text;
  return std::nullopt;
}

std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

// Finds the needles anywhere, inside longer words as well. They are written in lower case, so the
// text must be lowered first.
bool contains_any(const std::string& hay, std::initializer_list<std::string_view> needles) {
  for (auto needle : needles)
    if (hay.find(needle) != std::string::npos) return true;
  return false;
}

// Split on white space and joined with single spaces.
std::string squeeze(std::string_view text) {
  // A word is added when the white space after it is met, which drops leading and trailing space:
  // "  a \t b " becomes "a b".
  std::string out;
  std::string word;
  for (std::size_t i = 0; i < text.size();) {
    const auto d = text::decode(text, i);
    if (text::is_white_space(d.ch)) {
      if (!word.empty()) {
        if (!out.empty()) out += ' ';
        out += word;
        word.clear();
      }
    } else {
      word.append(text.substr(i, d.length));
    }
    i += d.length;
  }
  // The last word may have no white space after it, so it is added here.
  if (!word.empty()) {
    if (!out.empty()) out += ' ';
    out += word;
  }
  return out;
}

// Names under which the arguments of a call are looked for, in order of preference.
constexpr std::string_view kContainers[] = {"rawInput", "raw_input", "input", "arguments", "params"};

std::optional<std::string> location_of(const Json& value) {
  if (auto found = location_from_value(value)) return found;
  return location_from_value(tool_call(value));
}

}  // namespace

std::string one_line(std::string_view text) {
  std::string joined = squeeze(text);
  std::size_t chars = 0;
  for (std::size_t i = 0; i < joined.size(); i = text::next_boundary(joined, i)) {
    // Tested at the start of a character, so the cut happens only when there is a 121st: 120
    // characters stay whole, 121 become the first 120 and the ellipsis. Stepping by boundaries
    // keeps a multi-byte character in one piece.
    if (chars == 120) return joined.substr(0, i) + "…";
    ++chars;
  }
  return joined;
}

// Appends the text found at any depth, in order and without separators: a content array of two
// objects with text "a" and "b" gives "ab".
void collect_content_text(const Json& value, std::string& out) {
  if (value.is_string()) {
    out += value.get_ref<const std::string&>();
  } else if (value.is_array()) {
    for (const auto& element : value) collect_content_text(element, out);
  } else if (value.is_object()) {
    const Json& text = at(value, "text");
    // A text string ends the search in this object; otherwise each of the three keys that is
    // present contributes.
    if (text.is_string()) {
      out += text.get_ref<const std::string&>();
      return;
    }
    for (const char* key : {"content", "contents", "blocks"})
      if (value.contains(key)) collect_content_text(value[key], out);
  }
}

std::optional<std::string> content_text(const Json* value) {
  if (!value) return std::nullopt;
  std::string out;
  collect_content_text(*value, out);
  if (out.empty()) return std::nullopt;
  return out;
}

// Long output is left out, not shortened. one_line has already cut the text to at most 121
// characters, which is still above the limit of 100, so the count below recognises it.
std::optional<std::string> short_output_text(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string text = one_line(value.get_ref<const std::string&>());
  if (text.empty()) return std::nullopt;
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); i = text::next_boundary(text, i)) ++chars;
  if (chars > 100) return std::nullopt;
  return text;
}

// Makes one line of a JSON value: numbers and booleans in their JSON form, strings through
// one_line, arrays and objects by recursion. Null, blank strings and containers with nothing
// usable give nullopt, which lets callers try the next place.
std::optional<std::string> detail_value_text(const Json& value) {
  if (value.is_boolean() || value.is_number()) return value.dump();
  if (value.is_string()) {
    std::string text = one_line(value.get_ref<const std::string&>());
    if (text.empty()) return std::nullopt;
    return text;
  }
  if (value.is_array()) {
    std::string joined;
    int found = 0;
    for (const auto& element : value) {
      // found counts the elements used, not those visited: [null, "a", "", "b", "c", "d"] gives
      // "a, b, c".
      if (found == 3) break;
      auto text = detail_value_text(element);
      if (!text) continue;
      if (found++ > 0) joined += ", ";
      joined += *text;
    }
    if (found == 0) return std::nullopt;
    return joined;
  }
  if (value.is_object()) {
    // The first key with a usable value stands for the whole object, and the value may itself be
    // an object: {"file": {"path": "a.txt"}} gives "a.txt".
    for (const char* key :
         {"query", "q", "pattern", "regex", "path", "filePath", "file", "uri", "url", "site", "domain", "name", "text"})
      if (auto text = detail_value_text(at(value, key))) return text;
  }
  return std::nullopt;
}

// Direct fields come before the containers, whatever the key order. With keys path and file, an
// update that has file "b" and an input with path "a" gives "b". Inside a container, the update's
// own copy is tried for the whole key list before the one in toolCall.
std::optional<std::string> tool_activity_field(const Json& u, const std::vector<std::string_view>& keys) {
  const Json& call = tool_call(u);
  for (auto key : keys) {
    if (auto text = detail_value_text(at(u, key))) return text;
    if (auto text = detail_value_text(at(call, key))) return text;
  }
  for (auto container : kContainers) {
    for (auto key : keys)
      if (auto text = detail_value_text(at(at(u, container), key))) return text;
    for (auto key : keys)
      if (auto text = detail_value_text(at(at(call, container), key))) return text;
  }
  return std::nullopt;
}

// A fallback that shows whatever a container offers. A string is used as it is, on one line, but
// an object counts only through the keys detail_value_text knows, so {"input": {"count": 3}} gives
// nothing.
std::optional<std::string> tool_activity_input_text(const Json& u) {
  const Json& call = tool_call(u);
  for (auto container : kContainers) {
    if (auto text = detail_value_text(at(u, container))) return text;
    if (auto text = detail_value_text(at(call, container))) return text;
  }
  return std::nullopt;
}

std::optional<std::string> command_detail_field_any(const Json& object) {
  for (const char* key : {"command", "cmd", "shell"})
    if (auto text = trimmed_text(object, key)) return text;
  return std::nullopt;
}

std::optional<std::string> location_from_value(const Json& u) {
  auto from = [](const Json& l) -> std::optional<std::string> {
    auto path = trimmed_text(l, "path");
    if (!path) path = trimmed_text(l, "uri");
    if (!path) return std::nullopt;
    const Json& line = at(l, "line");
    // The JSON library stores non-negative numbers it parses as unsigned, while those set from a
    // signed integer are not, so both forms are accepted.
    if (line.is_number_unsigned() || (line.is_number_integer() && line.get<std::int64_t>() >= 0))
      return *path + ":" + line.dump();
    return path;
  };
  const Json& locations = at(u, "locations");
  // Only the first entry of the list is considered; when it has neither path nor uri, the single
  // location object is tried.
  if (locations.is_array() && !locations.empty()) {
    if (auto found = from(locations.front())) return found;
  }
  const Json& location = at(u, "location");
  if (location.is_object()) return from(location);
  return std::nullopt;
}

std::string work_action(std::string_view verb, const std::optional<std::string>& detail) {
  if (!detail) return std::string(verb);
  return std::string(verb) + " " + *detail;
}

// A title is the most descriptive and goes first; the bare kind is still preferred to a name.
std::optional<std::string> tool_activity_label(const Json& u) {
  const Json& call = tool_call(u);
  return first_text({{&u, "title"},
                     {&call, "title"},
                     {&u, "kind"},
                     {&call, "kind"},
                     {&u, "name"},
                     {&u, "toolName"},
                     {&call, "name"}});
}

ToolActivityStatus tool_activity_status(const Json& u) {
  const Json& call = tool_call(u);
  const std::string s =
      lower(first_text({{&u, "status"}, {&call, "status"}, {&u, "state"}, {&u, "outcome"}}).value_or(""));
  // Failure is tested first, so "completed with errors" counts as Failed. A missing or unknown
  // status means in progress.
  if (contains_any(s, {"fail", "error", "denied", "cancel"})) return ToolActivityStatus::Failed;
  if (contains_any(s, {"complete", "success", "succeed", "done"})) return ToolActivityStatus::Completed;
  return ToolActivityStatus::InProgress;
}

// Searches the label, kind and names as one lower-case text and, for some kinds, checks for
// telling argument fields. The order of the tests decides between several matches: "edit file"
// also contains "file" but has become Edit before the Read test is reached. Moving a test changes
// the results of the ones after it.
ToolActivityKind tool_activity_kind(const Json& u, std::string_view label) {
  const Json& call = tool_call(u);
  std::string hay(label);
  for (const auto& [object, key] : std::initializer_list<std::pair<const Json*, std::string_view>>{
           {&u, "kind"}, {&call, "kind"}, {&u, "name"}, {&u, "toolName"}, {&call, "name"}}) {
    if (auto text = trimmed_text(*object, key)) hay += " " + *text;
  }
  hay = lower(std::move(hay));
  if (contains_any(hay, {"exec", "command", "shell", "stdin", "terminal", "bash"}) ||
      tool_activity_field(u, {"command", "cmd", "shell"}))
    return ToolActivityKind::Execute;
  if (contains_any(hay, {"search", "grep", "rg", "find"}) ||
      tool_activity_field(u, {"query", "q", "pattern", "regex", "search", "keywords"}))
    return ToolActivityKind::Search;
  if (contains_any(hay, {"edit", "write", "patch"})) return ToolActivityKind::Edit;
  if (contains_any(hay, {"list", "ls", "glob"}) || tool_activity_field(u, {"glob"})) return ToolActivityKind::List;
  // Last of the tests because its words and fields are the least specific: a path can accompany an
  // edit or a search as well.
  if (contains_any(hay, {"read", "file", "open", "view"}) ||
      tool_activity_field(u, {"path", "filePath", "file", "uri"}))
    return ToolActivityKind::Read;
  return ToolActivityKind::Other;
}

// Finds the part worth showing beside the verb: the command, the query, the path. nullopt makes
// the callers use wording without a detail.
std::optional<std::string> tool_activity_detail(const Json& u, ToolActivityKind kind) {
  const Json& call = tool_call(u);
  switch (kind) {
    case ToolActivityKind::Execute: {
      auto found = first_text(
          {{&u, "command"}, {&call, "command"}, {&u, "cmd"}, {&call, "cmd"}, {&u, "shell"}, {&call, "shell"}});
      // A direct command field wins; then a command inside the arguments, and at last any readable
      // argument text.
      if (!found) {
        for (auto container : kContainers) {
          if ((found = command_detail_field_any(at(u, container)))) break;
          if ((found = command_detail_field_any(at(call, container)))) break;
        }
      }
      if (!found) found = tool_activity_input_text(u);
      if (!found) return std::nullopt;
      // squeeze is used instead of one_line, so a long command field is not cut here:
      // tool_work_message shows it whole, and tool_activity_text shortens its own line.
      std::string squeezed = squeeze(*found);
      if (squeezed.empty()) return std::nullopt;
      return squeezed;
    }
    case ToolActivityKind::Search: {
      auto q = tool_activity_field(u, {"query", "q", "pattern", "regex", "search", "keywords", "text"});
      auto s = tool_activity_field(u, {"site", "domain", "domains", "source", "url"});
      // Query "cats" with site "docs" gives "cats (docs)". When the query already contains the
      // site, as in "site:docs cats", it is not repeated. With neither, the plain argument text
      // serves.
      if (!q && !s) return tool_activity_input_text(u);
      if (!q) return s;
      if (!s || q->find(*s) != std::string::npos) return q;
      return *q + " (" + *s + ")";
    }
    case ToolActivityKind::Edit:
    case ToolActivityKind::Read:
      // Without a usable field, the location the update reports is shown, with its line number if
      // it has one.
      if (auto found = tool_activity_field(u, {"path", "filePath", "file", "uri", "target", "name"})) return found;
      return location_of(u);
    case ToolActivityKind::List:
      if (auto found = tool_activity_field(u, {"path", "glob", "pattern", "directory", "dir", "folder", "target"}))
        return found;
      return location_of(u);
    case ToolActivityKind::Other:
      if (auto found = tool_activity_field(u, {"query", "path", "file", "name"})) return found;
      return location_of(u);
  }
  return std::nullopt;
}

// Gives an optional id and a text of two or three lines: header, action and perhaps output. A
// finished read of a.cpp with output "ok" becomes "Explored", "Read a.cpp", "Output ok". nullopt
// means there is nothing worth a message.
std::optional<std::pair<std::optional<std::string>, std::string>> tool_work_message(const Json& u) {
  const std::string label = tool_activity_label(u).value_or("tool");
  const ToolActivityKind kind = tool_activity_kind(u, label);
  const ToolActivityStatus status = tool_activity_status(u);
  const auto detail = tool_activity_detail(u, kind);
  std::string header, action;
  switch (kind) {
    case ToolActivityKind::Execute:
      header = "Ran";
      action = detail.value_or("command");
      break;
    case ToolActivityKind::Search:
      header = "Explored";
      action = work_action("Search", detail);
      break;
    case ToolActivityKind::Edit:
      header = "Edited";
      action = work_action("Edit", detail);
      break;
    case ToolActivityKind::List:
      header = "Explored";
      action = work_action("List", detail);
      break;
    case ToolActivityKind::Read:
      header = "Explored";
      action = work_action("Read", detail);
      break;
    case ToolActivityKind::Other: {
      header = "Used";
      action = one_line(label);
      const std::string plain = lower(action);
      // "tool" is also the fallback label set at the top, so a call without any label ends here
      // and gives no message.
      if (plain.empty() || plain == "tool") return std::nullopt;
      break;
    }
  }
  // Done after the switch to replace the header of whichever kind was chosen; the action line
  // still says what was tried.
  if (status == ToolActivityStatus::Failed) header = "Failed";
  std::string text = header + "\n" + action;
  const Json& call = tool_call(u);
  for (const auto& [object, key] :
       std::initializer_list<std::pair<const Json*, std::string_view>>{{&u, "output"},
                                                                       {&call, "output"},
                                                                       {&u, "rawOutput"},
                                                                       {&call, "rawOutput"},
                                                                       {&u, "raw_output"},
                                                                       {&call, "raw_output"},
                                                                       {&u, "result"},
                                                                       {&call, "result"}}) {
    // An output that is too long, blank or not a string is passed over, so a later key can still
    // supply one. The first that fits ends the search.
    if (auto output = short_output_text(at(*object, key))) {
      text += "\nOutput " + *output;
      break;
    }
  }
  // The id is looked for in the update itself, not in toolCall, and stays empty when none of the
  // names is present; the message is returned all the same.
  auto id = first_text({{&u, "toolCallId"}, {&u, "tool_call_id"}, {&u, "id"}});
  return std::pair{std::move(id), std::move(text)};
}

std::string tool_activity_text(const Json& u) {
  const std::string label = tool_activity_label(u).value_or("tool");
  const ToolActivityKind kind = tool_activity_kind(u, label);
  const ToolActivityStatus status = tool_activity_status(u);
  // Used as an index below, so the numbers of ToolActivityStatus must follow the column order in
  // progress, completed, failed.
  const int s = static_cast<int>(status);
  if (kind == ToolActivityKind::Other) {
    const std::string l = one_line(label);
    const std::string plain = lower(l);
    if (plain.empty() || plain == "tool") return status == ToolActivityStatus::Failed ? "tool failed" : "working";
    const std::string texts[] = {"using " + l, "used " + l, l + " failed"};
    // Cut again, because the added words can push a label that just fitted over the limit.
    return one_line(texts[s]);
  }
  const auto detail = tool_activity_detail(u, kind);
  // with holds prefixes that the detail is appended to, without holds complete phrases. A
  // completed read gives "read: a.cpp" when the path is known and "read file" when it is not.
  struct Row {
    const char* with[3];
    const char* without[3];
  };
  // The rows are picked by the number of the kind, so they must keep the order of
  // ToolActivityKind. Other has no row: it has returned above, and a new kind needs a row here
  // before it can reach this point.
  static constexpr Row kRows[] = {
      {{"running ", "ran ", "command failed: "}, {"running command", "ran command", "command failed"}},
      {{"search: ", "search: ", "search: "}, {"searching", "searched", "search failed"}},
      {{"editing: ", "edited: ", "edit failed: "}, {"editing file", "edited file", "edit failed"}},
      {{"list: ", "list: ", "list: "}, {"listing files", "listed files", "list failed"}},
      {{"reading: ", "read: ", "read failed: "}, {"reading file", "read file", "read failed"}},
  };
  const Row& row = kRows[static_cast<int>(kind)];
  if (!detail) return one_line(row.without[s]);
  // The detail may be a full-length command, so the finished line is shortened here.
  return one_line(std::string(row.with[s]) + *detail);
}

}  // namespace hm_tui::chat
