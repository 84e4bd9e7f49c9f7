/*
 * Wraps a handler with cross-origin (CORS) checks. cross_origin_layer normalises the configured
 * lists once into shared settings, and pass_on then sorts each request by its Origin and method.
 * OPTIONS requests are answered here and don't reach the wrapped handler; others go on to it, with
 * an allow-origin field if their origin is allowed.
 */
#include "frame/exchange/cross_origin.hpp"

#include <algorithm>
#include <array>
#include <memory>

#include "frame/base/ascii.hpp"

namespace vemra::frame {

namespace {

// Sent by browsers without asking; never named in a preflight answer.
constexpr std::array<std::string_view, 4> always_allowed_headers = {"Accept", "Accept-Language", "Content-Language",
                                                                    "Origin"};
constexpr std::array<std::string_view, 3> simple_methods = {"GET", "HEAD", "POST"};
constexpr int preflight_status = 200;

template <class List>
bool contains(const List& list, std::string_view item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

void add_unique(std::vector<std::string>& list, std::string entry) {
  if (!entry.empty() && !contains(list, entry)) list.push_back(std::move(entry));
}

// A preflight refusal is a bare status: no body, no type, no cross-origin field.
void refuse(ReplyWriter& w, int status) { w.write_status(status); }

// Runs only for OPTIONS from an allowed origin. A missing method gives 400, an unlisted one 405
// and an unlisted header 403. All these checks come before the first header is set, so a refusal
// can't carry part of a grant.
void answer_preflight(const CrossOriginSettings& settings, ReplyWriter& w, const Request& r) {
  const auto requested_method = r.header("Access-Control-Request-Method");
  if (!requested_method) return refuse(w, 400);
  // The comparison is exact and the configured methods are upper case, so a requested "put" is
  // refused even when PUT is listed.
  if (!contains(settings.methods, *requested_method)) return refuse(w, 405);

  std::string echoed;
  std::string_view requested = r.header("Access-Control-Request-Headers").value_or("");
  for (;;) {
    const std::size_t comma = requested.find(',');
    // "x-token, accept" becomes X-Token, which must be listed and is echoed, and Accept, which
    // passes without being echoed. Empty pieces are skipped.
    const std::string name = canonical_header_name(trim_white_space(requested.substr(0, comma)));
    if (!name.empty() && !contains(always_allowed_headers, name)) {
      if (!contains(settings.headers, name)) return refuse(w, 403);
      if (!echoed.empty()) echoed.push_back(',');
      echoed.append(name);
    }
    if (comma == std::string_view::npos) break;
    requested.remove_prefix(comma + 1);
  }
  if (!echoed.empty()) w.headers().set("Access-Control-Allow-Headers", echoed);
  // GET, HEAD and POST must still be listed to get this far, but they aren't named in the answer.
  if (!contains(simple_methods, *requested_method)) w.headers().set("Access-Control-Allow-Methods", *requested_method);
  // Dereferencing Origin holds because pass_on calls this only after finding it non-empty.
  w.headers().set("Access-Control-Allow-Origin", settings.any_origin ? "*" : *r.header("Origin"));
  w.write_status(preflight_status);
}

Task<> pass_on(const CrossOriginSettings& settings, const Handler& next, ReplyWriter& w, Request& r) {
  // A missing Origin and an empty one both count as not allowed, even with any_origin.
  const std::string_view origin = r.header("Origin").value_or("");
  const bool allowed = !origin.empty() && (settings.any_origin || contains(settings.origins, origin));
  if (!allowed) {
    // OPTIONS from no allowed origin gets an empty 200 and goes no further.
    if (cross_origin_answers(r.method())) co_return w.write_status(200);
    co_return co_await next(w, r);
  }
  if (cross_origin_answers(r.method())) co_return answer_preflight(settings, w, r);
  // Set before the handler runs, since its first write fixes the status and locks the headers.
  w.headers().set("Access-Control-Allow-Origin", settings.any_origin ? std::string_view("*") : origin);
  co_await next(w, r);
}

}  // namespace

// Upper-cases the first letter and each one after a "-", so "x-request-ID" becomes "X-Request-Id".
// A name with a non-token character comes back unchanged.
std::string canonical_header_name(std::string_view name) {
  if (!std::all_of(name.begin(), name.end(), is_token_char)) return std::string(name);
  std::string canonical(name);
  bool upper = true;
  for (char& c : canonical) {
    c = upper ? ascii_upper(c) : ascii_lower(c);
    upper = c == '-';
  }
  return canonical;
}

CrossOriginSettings make_cross_origin_settings(const std::vector<std::string>& origins,
                                               const std::vector<std::string>& methods,
                                               const std::vector<std::string>& headers) {
  CrossOriginSettings settings;
  settings.any_origin = contains(origins, "*");
  // A "*" entry replaces the whole list. Otherwise entries are compared in full, so a "*" inside a
  // longer entry matches only itself.
  settings.origins = settings.any_origin ? std::vector<std::string>{"*"} : origins;
  for (const std::string& method : methods) {
    std::string upper(trim_white_space(method));
    std::transform(upper.begin(), upper.end(), upper.begin(), ascii_upper);
    add_unique(settings.methods, std::move(upper));
  }
  // Going in first, these make add_unique drop a configured "accept" as a duplicate.
  for (std::string_view always : always_allowed_headers) settings.headers.emplace_back(always);
  for (const std::string& header : headers) add_unique(settings.headers, canonical_header_name(trim_white_space(header)));
  return settings;
}

bool cross_origin_answers(std::string_view method) { return method == "OPTIONS"; }

Handler cross_origin_layer(Handler next, const std::vector<std::string>& origins,
                           const std::vector<std::string>& methods, const std::vector<std::string>& headers) {
  auto settings = std::make_shared<const CrossOriginSettings>(make_cross_origin_settings(origins, methods, headers));
  // The handler's own state lives in the returned function; its coroutine frames hold pointers
  // into it, and the function lives as long as the server.
  return [settings, next = std::move(next)](ReplyWriter& w, Request& r) -> Task<> {
    return pass_on(*settings, next, w, r);
  };
}

}  // namespace vemra::frame
