/*
 * Answers a request by its exact path: serve rejects the target *, redirects a path that
 * clean_path would change, then finds the route and awaits its handler. The lookup scans routes in
 * the order added, so of two equal paths the first wins. Routes must not be added while serve
 * runs, since find gives a pointer into the vector.
 */
#include "frame/exchange/route_table.hpp"

#include "frame/base/ascii.hpp"
#include "frame/exchange/clean_path.hpp"
#include "frame/base/html_text.hpp"
#include "frame/exchange/replies.hpp"

namespace vemra::frame {

namespace {

void redirect_reply(ReplyWriter& w, const Request& r, const std::string& location) {
  w.headers().set("Location", location);
  const bool get = r.method() == "GET";
  // A GET also gets a short HTML link as its body; HEAD gets the same type without the body.
  if (get || r.method() == "HEAD") w.headers().set("Content-Type", "text/html; charset=utf-8");
  w.write_status(301);
  if (get) w.write("<a href=\"" + html_escaped(location) + "\">Moved Permanently</a>.\n\n");
}

// Browsers read a backslash in a path as a slash, so a Location of /\evil.com would send them to
// another host (//evil.com). Written escaped, a backslash stays part of the path.
std::string location_path(std::string_view clean) {
  std::string location;
  location.reserve(clean.size());
  for (char c : clean) {
    if (c == '\\') location.append("%5C");
    else location.push_back(c);
  }
  return location;
}

}  // namespace

std::string_view target_path(std::string_view target) { return target.substr(0, target.find('?')); }

// The first mark splits: /a?b=1?c gives b=1?c. A target with no mark and one ending in its only
// mark both give an empty query.
std::string_view target_query(std::string_view target) {
  const std::size_t mark = target.find('?');
  return mark == std::string_view::npos ? std::string_view{} : target.substr(mark + 1);
}

void not_found_reply(ReplyWriter& w) { error_reply(w, "404 page not found", 404); }

void RouteTable::add(std::string path, Handler handler) { routes_.emplace_back(std::move(path), std::move(handler)); }

std::vector<std::string> RouteTable::paths() const {
  std::vector<std::string> all;
  for (const auto& route : routes_) all.push_back(route.first);
  return all;
}

const Handler* RouteTable::find(std::string_view path) const {
  // Segments are compared decoded; an escaped "/" stays inside its segment, so it matches no route.
  std::string decoded;
  if (path.find('%') != std::string_view::npos) {
    // Checked before decoding, after which /a%2Fb could not be told from /a/b.
    if (path.find("%2f") != std::string_view::npos || path.find("%2F") != std::string_view::npos) return nullptr;
    auto plain = percent_decode(path);
    if (!plain) return nullptr;
    decoded = std::move(*plain);
    // From here path views decoded, which is therefore declared outside this block.
    path = decoded;
  }
  for (const auto& [route, handler] : routes_)
    if (route == path) return &handler;
  return nullptr;
}

Task<> RouteTable::serve(ReplyWriter& w, Request& r) const {
  if (r.target() == "*") {
    if (r.version() >= 11) w.headers().set("Connection", "close");
    co_return w.write_status(400);
  }
  std::string_view path = target_path(r.target());
  if (r.method() != "CONNECT") {
    const std::string clean = clean_path(path);
    if (clean != path) {
      std::string location = location_path(clean);
      const std::string_view query = target_query(r.target());
      // The query is carried over as received; a bare ? with nothing after it is dropped.
      if (!query.empty()) location.append("?").append(query);
      co_return redirect_reply(w, r, location);
    }
  }
  const Handler* handler = find(path);
  if (!handler) co_return not_found_reply(w);
  // w and r are references, so the caller must keep both alive until this task completes.
  co_await (*handler)(w, r);
}

}  // namespace vemra::frame
