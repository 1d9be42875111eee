#pragma once

// The router of the local service: routes by method and path pattern, each
// with its guards and body limit, fallbacks for what no route takes, and the
// layers that wrap the whole service. It decides everything it can from the
// request's head, before its body is read, so that a refused request costs
// no body and a body over its route's limit is refused before it is read.

#include "server/http/request.hpp"

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace server::http {

// Looks at a request before its body is read; an answer refuses it.
using Guard = std::function<std::optional<Response>(const Request&)>;

struct RouteOptions {
  std::vector<Guard> guards;  // run in order; the first answer wins
  std::optional<std::uint64_t> body_limit;
  // When set, a request that a guard refuses is answered by this handler
  // once its body is read (within the limit), for refusals that must quote
  // the body; the route's own handler never sees it.
  Handler refused_with_body;
  // The handler reads the body itself as it arrives (Request::body_reader):
  // none of it is read beforehand and no body limit applies. The connection
  // closes after such a request unless the handler read the body to its end.
  bool streams_body = false;
};

// What a route group adds to each of its routes (outer groups last).
RouteOptions operator+(RouteOptions inner, const RouteOptions& outer);

class Router {
 public:
  // For routes that set no limit.
  static constexpr std::uint64_t kDefaultBodyLimit = 2 * 1024 * 1024;

  // `pattern` is a path of literal segments and "{name}" segments (one
  // non-empty segment each); a last segment "{*name}" takes the rest of the
  // path, one segment at least. Of the routes that match a path, the one
  // with a literal where the others have a parameter wins, position by
  // position. A pattern given again adds methods to the same route. HEAD is
  // served by the GET handler (without the body) unless the route has HEAD.
  // A malformed pattern, one that matches the same paths as another, or a
  // method given twice throws common::Error naming the patterns: the router
  // is built at start, which then fails.
  void add(std::initializer_list<Verb> methods, std::string_view pattern, Handler handler, RouteOptions options = {});

  // For every method and path that no route matched and `applies` accepts;
  // tried in the order added.
  void fallback(std::function<bool(std::string_view path)> applies, Handler handler, RouteOptions options = {});

  // Layers around the whole service, in the order added: `before` may answer
  // at once (the request then reaches no route) or attach what handlers
  // read; `after` sees every answer that goes out.
  void before(std::function<std::optional<Response>(Request&)> layer);
  void after(std::function<void(const Request&, Response&)> layer);

  struct Plan {
    std::optional<Response> answer;  // set: sent as it is (a layer, a guard, 405)
    const Handler* handler = nullptr;
    std::uint64_t body_limit = kDefaultBodyLimit;
    bool head_from_get = false;  // a HEAD request served by a GET handler
    bool streams_body = false;   // the handler reads the body (RouteOptions::streams_body)
  };
  // Fills the request's parameters.
  Plan plan(Request& request) const;
  void finish(const Request& request, Response& response) const;

  // Whether a route has this exact pattern and method (for tables that name
  // routes by "METHOD /pattern").
  bool has(Verb method, std::string_view pattern) const;

 private:
  struct Segment {
    enum class Kind { Literal, Param, Rest };
    Kind kind;
    std::string text;  // the literal, or the parameter's name
  };
  struct Endpoint {
    Verb method;
    Handler handler;
    RouteOptions options;
  };
  struct Route {
    std::string pattern;
    std::vector<Segment> segments;
    std::vector<Endpoint> endpoints;
    std::size_t params = 0;  // of kind Param or Rest
  };
  struct Fallback {
    std::function<bool(std::string_view)> applies;
    Handler handler;
    RouteOptions options;
  };

  static std::vector<Segment> parse_pattern(std::string_view pattern);
  static bool match(const Route& route, const std::vector<std::string_view>& parts,
                    std::vector<std::pair<std::string, std::string>>* params);
  static bool better(const Route& a, const Route& b);
  static std::optional<Response> guard(const RouteOptions& options, const Request& request);

  std::vector<Route> routes_;
  // Indexes into routes_, in the order added: routes without a rest
  // parameter by their number of segments, and those with one.
  std::vector<std::vector<std::size_t>> by_length_;
  std::vector<std::size_t> with_rest_;
  std::vector<Fallback> fallbacks_;
  std::vector<std::function<std::optional<Response>(Request&)>> before_;
  std::vector<std::function<void(const Request&, Response&)>> after_;
};

}  // namespace server::http
