/*
 * Tests how routes are chosen and what is decided about a request before its body is read. A
 * router is filled with patterns, guards, fallbacks and layers, then asked for a plan, which holds
 * either a finished answer or a handler to run. Small handlers that echo their name and the
 * captured parameters make the chosen route visible as text. Planning also writes the parameters
 * into the request, so the handler must be given the same request object that was planned.
 */
#include "server/http/router.hpp"

#include "common/error.hpp"
#include "support/async.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

namespace server::http {
namespace {

// The body is the name, then a space and `key=value` for each captured parameter: `/m/{id}` asked
// for `/m/7` gives "one id=7".
Handler answering(std::string name) {
  return [name](Request& r) {
    std::string body = name;
    for (const auto& [key, value] : r.params) body += " " + key + "=" + value;
    return ready(text(Status::ok, body));
  };
}

Request request_for(Verb method, std::string path) {
  Request r;
  r.message.method(method);
  r.path = std::move(path);
  return r;
}

// What the router answers for a request: the handler's body, or the status
// it answered without one.
std::string outcome(const Router& router, Verb method, std::string path) {
  // A named local, because `plan` fills in its parameters and the handler's coroutine reads it
  // until `run_async` returns.
  Request r = request_for(method, std::move(path));
  auto plan = router.plan(r);
  // An answer in the plan means there is no handler to run, so this comes before the dereference
  // below.
  if (plan.answer) return std::to_string(plan.answer->result_int());
  Reply reply = hm_test::run_async((*plan.handler)(r));
  return std::get<Response>(reply).body();
}

// Returning nullopt lets the request pass; a response refuses it with 401.
Guard refuse_without(std::string header) {
  return [header](const Request& r) -> std::optional<Response> {
    if (r.header(header)) return std::nullopt;
    return empty(Status::unauthorized);
  };
}

TEST(Router, ALiteralSegmentWinsOverAParameterAndAParameterOverTheRest) {
  Router router;
  router.add({Verb::get, Verb::delete_}, "/m/{id}", answering("one"));
  router.add({Verb::put}, "/m/order", answering("order"));
  router.add({Verb::get}, "/m/{id}/x", answering("x"));
  router.add({Verb::get}, "/files/{*path}", answering("files"));
  router.add({Verb::get}, "/files/index", answering("index"));

  EXPECT_EQ(outcome(router, Verb::put, "/m/order"), "order");
  EXPECT_EQ(outcome(router, Verb::get, "/m/7"), "one id=7");
  // The path is split at slashes before its escapes are decoded: `a%2Fb` stays one segment and
  // reaches the handler as `a/b`.
  EXPECT_EQ(outcome(router, Verb::get, "/m/a%2Fb/x"), "x id=a/b");
  EXPECT_EQ(outcome(router, Verb::get, "/files/a/b%20c"), "files path=a/b c");
  EXPECT_EQ(outcome(router, Verb::get, "/files/index"), "index");
  // The literal route holds the path even for a method it lacks.
  EXPECT_EQ(outcome(router, Verb::get, "/m/order"), "405");
  // A parameter takes one non-empty segment; the rest parameter one at least.
  EXPECT_EQ(outcome(router, Verb::get, "/m/"), "404");
  EXPECT_EQ(outcome(router, Verb::get, "/files/"), "404");
}

TEST(Router, EveryPathReachesTheSameRouteWhateverOrderTheRoutesCameIn) {
  const std::vector<std::pair<std::string, std::string>> routes = {
      {"/a/{*rest}", "rest"},   {"/a/b", "b"},      {"/a/{x}/c", "xc"},         {"/", "root"},
      {"/a/b/c/d/e/f", "deep"}, {"/{p}/{q}", "pq"}, {"/a/{x}/{*tail}", "xtail"}};
  // The match has to back out of a literal that leads nowhere. `/a/b/c/d/e/g` follows the literals
  // of the deep route as far as `e`, fails at `g`, and returns to `{x}` with x=b and the tail
  // c/d/e/g. `/a/q` goes to the rest route and not to `/{p}/{q}`, since the literal `a` wins
  // first.
  const struct {
    const char* path;
    const char* answer;
  } cases[] = {
      {"/", "root"},
      {"/a/b", "b"},
      {"/a/q", "rest rest=q"},
      {"/z/q", "pq p=z q=q"},
      {"/a/q/c", "xc x=q"},
      {"/a/q/d", "xtail x=q tail=d"},
      {"/a/b/c/d/e/f", "deep"},
      {"/a/b/c/d/e/g", "xtail x=b tail=c/d/e/g"},
      {"/a/b/c/d/e/f/g", "xtail x=b tail=c/d/e/f/g"},
      {"/z/y/x/w/v/u/t/s", "404"},
      {"/z", "404"},
      {"/a/", "404"},
      {"/b/b", "pq p=b q=b"},
      {"/a/b/c", "xc x=b"},
  };
  // The same table is checked with the routes added forwards and backwards, so a result that hung
  // on insertion order would fail in one of the passes.
  for (bool reversed : {false, true}) {
    Router router;
    auto add = [&](const auto& route) { router.add({Verb::get}, route.first, answering(route.second)); };
    if (reversed) std::for_each(routes.rbegin(), routes.rend(), add);
    else std::for_each(routes.begin(), routes.end(), add);
    for (const auto& c : cases) EXPECT_EQ(outcome(router, Verb::get, c.path), c.answer) << c.path << " " << reversed;
  }
}

TEST(Router, MethodNotAllowedNamesTheMethodsOnlyToAdmittedCallers) {
  Router router;
  RouteOptions guarded;
  guarded.guards.push_back(refuse_without("authorization"));
  router.add({Verb::get}, "/a", answering("a"), guarded);
  router.add({Verb::post}, "/a", answering("a"), guarded);

  Request refused = request_for(Verb::delete_, "/a");
  // The path exists but DELETE does not. The guard still runs first, so a caller without the
  // header sees 401 and learns nothing of the allowed methods.
  EXPECT_EQ(router.plan(refused).answer->result(), Status::unauthorized);

  Request admitted = request_for(Verb::delete_, "/a");
  admitted.message.set(Field::authorization, "x");
  auto plan = router.plan(admitted);
  ASSERT_TRUE(plan.answer);
  EXPECT_EQ(plan.answer->result(), Status::method_not_allowed);
  EXPECT_EQ((*plan.answer)[Field::allow], "GET,POST");
}

TEST(Router, HeadIsServedByGet) {
  Router router;
  router.add({Verb::get}, "/a", answering("a"));
  Request r = request_for(Verb::head, "/a");
  auto plan = router.plan(r);
  EXPECT_TRUE(plan.handler);
  // The flag tells the caller of `plan` that a GET handler is answering a HEAD request.
  EXPECT_TRUE(plan.head_from_get);
}

TEST(Router, GroupOptionsPutOuterGuardsFirstAndKeepARouteLimit) {
  RouteOptions route;
  route.body_limit = 5;
  route.guards.push_back(refuse_without("inner"));
  RouteOptions group;
  group.body_limit = 9;
  group.guards.push_back(refuse_without("outer"));
  // The route is the left operand and the group around it the right. The route's own limit of 5
  // stays, while the guards of both are kept.
  const RouteOptions both = route + group;
  EXPECT_EQ(both.body_limit, 5u);

  Router router;
  router.add({Verb::post}, "/up", answering("up"), both);
  Request only_inner = request_for(Verb::post, "/up");
  only_inner.message.set("inner", "1");
  // Passing the route's own guard is not enough: the group's guard still refuses.
  EXPECT_TRUE(router.plan(only_inner).answer);
  Request both_headers = request_for(Verb::post, "/up");
  both_headers.message.set("inner", "1");
  both_headers.message.set("outer", "1");
  EXPECT_EQ(router.plan(both_headers).body_limit, 5u);

  // A route that sets no limit takes the group's.
  EXPECT_EQ((RouteOptions{} + group).body_limit, 9u);
}

TEST(Router, FallbacksAreTriedInOrderAndLayersComeFirst) {
  Router router;
  router.add({Verb::get}, "/hm/api/x", answering("x"));
  router.fallback([](std::string_view p) { return p.substr(0, 4) == "/hm/"; }, answering("page"));
  router.fallback([](std::string_view) { return true; }, answering("proxy"));
  EXPECT_EQ(outcome(router, Verb::post, "/hm/settings"), "page");
  // `/hm` is shorter than the prefix `/hm/`, so the first predicate is false and the catch-all
  // takes it.
  EXPECT_EQ(outcome(router, Verb::get, "/hm"), "proxy");
  EXPECT_EQ(outcome(router, Verb::get, "/other"), "proxy");

  // A layer that returns a response ends the planning. OPTIONS thus gets 200 here, although the
  // path has only a GET route.
  router.before([](Request& r) -> std::optional<Response> {
    if (r.method() == Verb::options) return empty(Status::ok);
    return std::nullopt;
  });
  EXPECT_EQ(outcome(router, Verb::options, "/hm/api/x"), "200");

  Router bare;
  EXPECT_EQ(outcome(bare, Verb::get, "/x"), "404");
}

// A router that cannot route as written fails its build in every build type,
// with an error naming the patterns at fault.
// A body that streams goes to the route's own handler only: what a guard,
// its refusal handler or the method check answers has its body read by the
// server within the limit, or none.
TEST(Router, OnlyTheRoutesOwnHandlerGetsItsBodyStreamed) {
  RouteOptions streamed;
  streamed.streams_body = true;
  RouteOptions guarded = streamed;
  guarded.guards.push_back(refuse_without("x-key"));
  // With this handler set, a refused request is planned with a handler instead of an answer. That
  // is why `/guarded` is expected as handled but not streamed.
  guarded.refused_with_body = answering("refusal");
  Router router;
  router.add({Verb::post}, "/up", answering("up"), streamed);
  // Streaming set on the group side must survive the merge with empty route options.
  router.add({Verb::post}, "/grouped", answering("grouped"), RouteOptions{} + streamed);
  router.add({Verb::post}, "/guarded", answering("guarded"), guarded);
  router.fallback([](std::string_view path) { return path.starts_with("/proxy/"); }, answering("proxy"), streamed);
  router.fallback([](std::string_view) { return true; }, answering("rest"));
  struct Case {
    Verb method;
    std::string path;
    bool handled;  // planned with a handler, not an answer
    bool streams;
  };
  // GET on `/up` has no route for its method, so it gets an answer and no streaming. The two
  // fallbacks differ only in their options: `/proxy/a` streams, `/elsewhere` does not.
  const std::vector<Case> cases = {
      {Verb::post, "/up", true, true},      {Verb::get, "/up", false, false},
      {Verb::post, "/grouped", true, true}, {Verb::post, "/guarded", true, false},
      {Verb::post, "/proxy/a", true, true}, {Verb::post, "/elsewhere", true, false},
  };
  for (const auto& c : cases) {
    Request r = request_for(c.method, c.path);
    const auto plan = router.plan(r);
    EXPECT_EQ(plan.handler != nullptr, c.handled) << c.path;
    EXPECT_EQ(plan.streams_body, c.streams) << c.path;
  }
}

TEST(Router, PatternsThatConflictOrDoNotParseAreRefusedByName) {
  struct Case {
    // Needs at least one entry, since the last is read with `back()`. Those before it must be
    // accepted.
    std::vector<std::pair<Verb, std::string>> added;
    std::string error;  // of the last addition
  };
  // The first pair conflicts although the methods differ: two names for the parameter at one place
  // are refused whatever the method.
  const std::vector<Case> cases = {
      {{{Verb::get, "/a/{id}"}, {Verb::post, "/a/{name}"}},
       "route patterns \"/a/{id}\" and \"/a/{name}\" match the same paths"},
      {{{Verb::get, "/f/{*path}"}, {Verb::get, "/f/{*rest}"}},
       "route patterns \"/f/{*path}\" and \"/f/{*rest}\" match the same paths"},
      {{{Verb::get, "/a"}, {Verb::get, "/a"}}, "route \"GET /a\" is added twice"},
      {{{Verb::get, "a/b"}}, "route pattern \"a/b\" does not begin with /"},
      {{{Verb::get, "/f/{*path}/x"}}, "route pattern \"/f/{*path}/x\" has a rest parameter before its end"},
      {{{Verb::get, "/a/{id"}}, "route pattern \"/a/{id\" has a malformed parameter \"{id\""},
      {{{Verb::get, "/a/{}"}}, "route pattern \"/a/{}\" has a malformed parameter \"{}\""},
  };
  for (const auto& c : cases) {
    Router router;
    // Adds all but the last, so a case with one entry adds nothing here. An error thrown at this
    // point is outside the `try` and fails the test.
    for (std::size_t i = 0; i + 1 < c.added.size(); ++i)
      router.add({c.added[i].first}, c.added[i].second, answering("x"));
    try {
      router.add({c.added.back().first}, c.added.back().second, answering("x"));
      // Reached only when the faulty pattern was accepted without an exception.
      ADD_FAILURE() << "accepted: " << c.added.back().second;
    } catch (const common::Error& e) {
      EXPECT_EQ(std::string(e.what()), c.error);
    }
  }
  // Shapes that differ in a literal, or in a parameter against the rest, are no conflict.
  Router router;
  router.add({Verb::get}, "/a/{id}", answering("x"));
  router.add({Verb::get}, "/b/{id}", answering("x"));
  router.add({Verb::get}, "/a/{*rest}", answering("x"));
  // The same pattern with the same parameter name may be added again for another method.
  router.add({Verb::post}, "/a/{id}", answering("x"));
  EXPECT_EQ(outcome(router, Verb::post, "/a/1"), "x id=1");
}

}  // namespace
}  // namespace server::http
