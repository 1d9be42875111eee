/*
 * Routes are parsed and indexed as they are added; plan() then takes a request's head through the
 * layers, the matching, the guards and the fallbacks, and finish() runs the closing layers over a
 * response. A Plan's handler points into the router's own vectors, so routes and fallbacks must be
 * in place before requests are planned. Patterns and paths are cut at "/" in the same way, which
 * lets their pieces be compared by position.
 */
#include "server/http/router.hpp"

#include "common/error.hpp"
#include "common/percent.hpp"
#include "server/http/target.hpp"

#include <algorithm>

namespace server::http {

RouteOptions operator+(RouteOptions inner, const RouteOptions& outer) {
  // Outer guards run first.
  std::vector<Guard> guards = outer.guards;
  guards.insert(guards.end(), inner.guards.begin(), inner.guards.end());
  inner.guards = std::move(guards);
  // The inner limit and refusal handler win and the outer ones only fill gaps: inner 1024 with
  // outer 4096 stays 1024. Streaming asked for at either level stays on.
  if (!inner.body_limit) inner.body_limit = outer.body_limit;
  if (!inner.refused_with_body) inner.refused_with_body = outer.refused_with_body;
  inner.streams_body = inner.streams_body || outer.streams_body;
  return inner;
}

// Empty pieces are kept as literals: "/" gives one empty literal, "/a/" gives "a" and an empty
// one. There is thus at least one segment, which add() needs for its back() call.
std::vector<Router::Segment> Router::parse_pattern(std::string_view pattern) {
  const auto bad = [&](const std::string& why) {
    return common::Error("route pattern \"" + std::string(pattern) + "\" " + why);
  };
  if (pattern.empty() || pattern.front() != '/') throw bad("does not begin with /");
  std::vector<Segment> out;
  std::string_view rest = pattern.substr(1);
  while (true) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    const bool braced = !part.empty() && (part.front() == '{' || part.back() == '}');
    // A brace at either end must belong to a whole parameter, so "{x" and "{}" are refused. "{*}"
    // passes the length test with its three characters and needs its own check.
    if (braced && (part.size() < 3 || part.front() != '{' || part.back() != '}' || part == "{*}"))
      throw bad("has a malformed parameter \"" + std::string(part) + "\"");
    if (braced) {
      if (part[1] == '*') {
        if (slash != std::string_view::npos) throw bad("has a rest parameter before its end");
        // Strips "{*" and "}": "{*path}" has 7 characters, so 4 from position 2 give "path".
        out.push_back({Segment::Kind::Rest, std::string(part.substr(2, part.size() - 3))});
      } else {
        out.push_back({Segment::Kind::Param, std::string(part.substr(1, part.size() - 2))});
      }
    } else {
      out.push_back({Segment::Kind::Literal, std::string(part)});
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return out;
}

void Router::add(std::initializer_list<Verb> methods, std::string_view pattern, Handler handler, RouteOptions options) {
  auto it = std::find_if(routes_.begin(), routes_.end(), [&](const Route& r) { return r.pattern == pattern; });
  if (it == routes_.end()) {
    Route route{std::string(pattern), parse_pattern(pattern), {}};
    route.params =
        static_cast<std::size_t>(std::count_if(route.segments.begin(), route.segments.end(),
                                               [](const Segment& s) { return s.kind != Segment::Kind::Literal; }));
    for (const auto& other : routes_) {
      // Parameter names do not count: "/a/{x}" and "/a/{y}" clash, while "/a/{x}" and "/a/b" may
      // coexist because better() can choose between them.
      bool same_shape = other.segments.size() == route.segments.size();
      for (std::size_t i = 0; same_shape && i < route.segments.size(); ++i) {
        const auto& a = other.segments[i];
        const auto& b = route.segments[i];
        same_shape = a.kind == b.kind && (a.kind != Segment::Kind::Literal || a.text == b.text);
      }
      if (same_shape)
        throw common::Error("route patterns \"" + other.pattern + "\" and \"" + route.pattern +
                            "\" match the same paths");
    }
    // Both values are read before the move below takes the segments out of `route`.
    const bool rest = route.segments.back().kind == Segment::Kind::Rest;
    const std::size_t length = route.segments.size();
    routes_.push_back(std::move(route));
    it = std::prev(routes_.end());
    // An index stays valid when routes_ grows and reallocates; a pointer would not.
    const std::size_t index = routes_.size() - 1;
    if (rest) {
      with_rest_.push_back(index);
    } else {
      // The segment count is itself the index, so a route of 3 segments needs a size of at least
      // 4.
      if (by_length_.size() <= length) by_length_.resize(length + 1);
      by_length_[length].push_back(index);
    }
  }
  for (Verb method : methods) {
    if (std::any_of(it->endpoints.begin(), it->endpoints.end(), [&](const Endpoint& e) { return e.method == method; }))
      throw common::Error("route \"" + std::string(boost::beast::http::to_string(method)) + " " + it->pattern +
                          "\" is added twice");
    // Copied, not moved, since the next method in the list needs the same handler and options.
    it->endpoints.push_back({method, handler, options});
  }
}

void Router::fallback(std::function<bool(std::string_view)> applies, Handler handler, RouteOptions options) {
  fallbacks_.push_back({std::move(applies), std::move(handler), std::move(options)});
}

void Router::before(std::function<std::optional<Response>(Request&)> layer) { before_.push_back(std::move(layer)); }

void Router::after(std::function<void(const Request&, Response&)> layer) { after_.push_back(std::move(layer)); }

// With null `params` this only tests. plan() tests the candidates that way and calls again with a
// vector for the winner alone, so losing routes decode nothing and leave no parameters behind.
bool Router::match(const Route& route, const std::vector<std::string_view>& parts,
                   std::vector<std::pair<std::string, std::string>>* params) {
  const auto& segments = route.segments;
  // Without a rest parameter only a path of as many segments can match: most
  // routes are told apart by their length before a text is compared.
  if (!segments.empty() && segments.back().kind != Segment::Kind::Rest && segments.size() != parts.size()) return false;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    const auto& segment = segments[i];
    if (segment.kind == Segment::Kind::Rest) {
      // Only the first piece of the rest must be non-empty: "/files/" does not match
      // "/files/{*p}", while the pieces "a", "" and "b" are joined to "a//b".
      if (i >= parts.size() || parts[i].empty()) return false;
      if (params) {
        std::string rest;
        for (std::size_t k = i; k < parts.size(); ++k) {
          if (k > i) rest.push_back('/');
          rest.append(parts[k]);
        }
        params->emplace_back(segment.text, common::percent::decode(rest));
      }
      return true;
    }
    if (i >= parts.size()) return false;
    if (segment.kind == Segment::Kind::Literal) {
      if (parts[i] != segment.text) return false;
    } else {
      if (parts[i].empty()) return false;
      // Decoded after the path was split, so a "%2F" still in the piece becomes part of the value
      // and not a separator.
      if (params) params->emplace_back(segment.text, common::percent::decode(parts[i]));
    }
  }
  return parts.size() == segments.size();
}

// Relies on the order of Kind's values: Literal, Param, Rest. The first position that differs
// decides, so for "/a/b" the route "/a/{x}" beats "/{y}/b" at position 0.
bool Router::better(const Route& a, const Route& b) {
  const std::size_t n = std::min(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind;
  }
  return a.segments.size() > b.segments.size();
}

std::optional<Response> Router::guard(const RouteOptions& options, const Request& request) {
  for (const auto& g : options.guards)
    if (auto refusal = g(request)) return refusal;
  return std::nullopt;
}

Router::Plan Router::plan(Request& request) const {
  Plan plan;
  for (const auto& layer : before_) {
    if (auto answer = layer(request)) {
      plan.answer = std::move(answer);
      return plan;
    }
  }

  std::vector<std::string_view> parts;
  parts.reserve(8);
  // Each turn drops the leading slash and takes the text up to the next: "/a/b" gives "a" and "b",
  // "/a/" gives "a" and an empty piece. The views point into request.path, which must not change
  // while they are used.
  std::string_view rest(request.path);
  while (!rest.empty()) {
    rest.remove_prefix(1);
    const auto slash = rest.find('/');
    parts.push_back(rest.substr(0, slash));
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }

  // Only routes of the path's length and those with a rest parameter can
  // match; they are tried in the order added, as if all were.
  const Route* best = nullptr;
  static const std::vector<std::size_t> kNone;
  // A path longer than the indexed routes gets the empty list, as by_length_ has no entry for it.
  const auto& same_length = parts.size() < by_length_.size() ? by_length_[parts.size()] : kNone;
  // Most routes share their first segment and differ in their second: a
  // literal there that the path lacks rules a route out before match()
  // compares it from the start.
  const std::string_view second = parts.size() > 1 ? parts[1] : std::string_view();
  // Merges two ascending index lists: 0 and 3 with 1 are visited as 0, 1, 3.
  for (std::size_t a = 0, b = 0; a < same_length.size() || b < with_rest_.size();) {
    const bool from_a = b == with_rest_.size() || (a < same_length.size() && same_length[a] < with_rest_[b]);
    const Route& route = routes_[from_a ? same_length[a++] : with_rest_[b++]];
    if (parts.size() > 1 && route.segments.size() > 1 && route.segments[1].kind == Segment::Kind::Literal &&
        route.segments[1].text != second)
      continue;
    if (match(route, parts, nullptr) && (!best || better(route, *best))) best = &route;
  }

  if (best) {
    request.params.clear();
    request.params.reserve(best->params);
    match(*best, parts, &request.params);
    const Endpoint* endpoint = nullptr;
    for (const auto& e : best->endpoints)
      if (e.method == request.method()) endpoint = &e;
    // Reached only when the route has no HEAD endpoint of its own. The GET endpoint's guards and
    // limit then apply too.
    if (!endpoint && request.method() == Verb::head) {
      for (const auto& e : best->endpoints)
        if (e.method == Verb::get) endpoint = &e;
      plan.head_from_get = endpoint != nullptr;
    }
    if (!endpoint) {
      // The route's guards still decide first: a refused caller learns nothing of its methods.
      if (auto refusal = guard(best->endpoints.front().options, request)) {
        plan.answer = std::move(refusal);
        return plan;
      }
      std::string allow;
      for (const auto& e : best->endpoints) {
        if (!allow.empty()) allow.append(",");
        allow.append(boost::beast::http::to_string(e.method));
      }
      Response answer = empty(Status::method_not_allowed);
      answer.set(Field::allow, allow);
      plan.answer = std::move(answer);
      return plan;
    }
    // Set before the guards run, because a refused_with_body handler also has its body read within
    // this limit.
    plan.body_limit = endpoint->options.body_limit.value_or(kDefaultBodyLimit);
    if (auto refusal = guard(endpoint->options, request)) {
      // The guard's own response is dropped here in favour of the handler. streams_body is still
      // false at this return, so the plan asks for the body to be read beforehand.
      if (endpoint->options.refused_with_body) plan.handler = &endpoint->options.refused_with_body;
      else plan.answer = std::move(refusal);
      return plan;
    }
    plan.handler = &endpoint->handler;
    plan.streams_body = endpoint->options.streams_body;
    return plan;
  }

  // The first fallback that accepts the path settles the request: a refusal by its guards is the
  // answer, and later fallbacks are not tried. A known path with a wrong method has already
  // returned its 405 above.
  for (const auto& f : fallbacks_) {
    if (!f.applies(request.path)) continue;
    if (auto refusal = guard(f.options, request)) {
      plan.answer = std::move(refusal);
      return plan;
    }
    plan.handler = &f.handler;
    plan.body_limit = f.options.body_limit.value_or(kDefaultBodyLimit);
    plan.streams_body = f.options.streams_body;
    return plan;
  }
  plan.answer = empty(Status::not_found);
  return plan;
}

// Each layer sees the response as the ones before it left it.
void Router::finish(const Request& request, Response& response) const {
  for (const auto& layer : after_) layer(request, response);
}

bool Router::has(Verb method, std::string_view pattern) const {
  for (const auto& route : routes_) {
    if (route.pattern != pattern) continue;
    // add() keeps one route per pattern text, so the first hit settles it. Only methods added by
    // name count: HEAD served through GET gives false.
    return std::any_of(route.endpoints.begin(), route.endpoints.end(),
                       [&](const Endpoint& e) { return e.method == method; });
  }
  return false;
}

}  // namespace server::http
