#include "admin.h"

#include <arpa/inet.h>

#include <algorithm>
#include <memory>
#include <utility>

#include "metrics.h"
#include "text.h"

namespace {

bool readOnly(const HttpRequest& req) {
  return req.method == "GET" || req.method == "HEAD";
}

HttpResponse notAllowed() {
  HttpResponse r = plainText(405, "method not allowed");
  r.headers.emplace_back("Allow", "GET, HEAD");
  return r;
}

// Every answer here describes this moment; nothing may cache it.
HttpResponse withNoStore(HttpResponse r) {
  r.headers.emplace_back("Cache-Control", "no-store");
  return r;
}

// The reason on one line, whatever the callback returned.
std::string oneLine(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

HttpResponse metricsAnswer(const AdminSources& s) {
  HttpResponse r;
  r.headers = {{"Content-Type", kMetricsContentType}};
  r.body = s.metrics();
  return r;
}

HttpResponse healthAnswer(const AdminSources& s) {
  std::string why = s.health();
  if (why.empty()) return plainText(200, "ok");
  return plainText(503, oneLine(std::move(why)));
}

HttpResponse readyAnswer(const AdminSources& s) {
  std::string why = s.ready();
  if (why.empty()) return plainText(200, "ready");
  return plainText(503, oneLine(std::move(why)));
}

HttpResponse statusAnswer(const AdminSources& s) {
  HttpResponse r;
  // No script, style only inline, no images, frames or forms: even a text
  // that escaped its escaping could do nothing.
  r.headers = {{"Content-Type", "text/html; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"},
               {"Content-Security-Policy",
                "default-src 'none'; style-src 'unsafe-inline'; base-uri 'none'; form-action 'none'; "
                "frame-ancestors 'none'"},
               {"Referrer-Policy", "no-referrer"}};
  r.body = renderStatusPage(s.snapshot());
  return r;
}

struct Listener {
  AdminSources sources;
  std::vector<std::string> hosts;
};

void add(Routes& routes, const char* path, std::shared_ptr<const Listener> listener,
         HttpResponse (*answer)(const AdminSources&)) {
  addRoute(routes, path, [listener = std::move(listener), answer](HttpRequest& req) {
    // Before anything else: nothing of this listener for a page of another name.
    if (!operatorHostAllowed(req.header("Host"), listener->hosts))
      return withNoStore(plainText(421, "misdirected request"));
    if (!readOnly(req)) return notAllowed();
    return withNoStore(answer(listener->sources));
  });
}

bool isIPv4(std::string_view text) {
  in_addr a{};
  return ::inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

bool isIPv6(std::string_view text) {
  in6_addr a{};
  return ::inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

// Nothing, or ':' and one to five digits.
bool portOrNothing(std::string_view rest) {
  if (rest.empty()) return true;
  if (rest[0] != ':' || rest.size() < 2 || rest.size() > 6) return false;
  return std::all_of(rest.begin() + 1, rest.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool operatorHostAllowed(std::string_view host, const std::vector<std::string>& hosts) {
  if (host.empty()) return false;
  if (host[0] == '[') {
    const std::size_t close = host.find(']');
    return close != std::string_view::npos && isIPv6(host.substr(1, close - 1)) &&
           portOrNothing(host.substr(close + 1));
  }
  const std::size_t colon = host.find(':');
  const std::string_view name = host.substr(0, colon);
  if (!portOrNothing(colon == std::string_view::npos ? std::string_view() : host.substr(colon))) return false;
  if (isIPv4(name) || equalFoldAscii(name, "localhost")) return true;
  return std::any_of(hosts.begin(), hosts.end(),
                     [&](const std::string& h) { return equalFoldAscii(name, h); });
}

void registerAdmin(Routes& routes, AdminSources sources, std::vector<std::string> hosts) {
  auto shared = std::make_shared<const Listener>(Listener{std::move(sources), std::move(hosts)});
  if (shared->sources.metrics) add(routes, kMetricsPath, shared, metricsAnswer);
  if (shared->sources.health) add(routes, kHealthPath, shared, healthAnswer);
  if (shared->sources.ready) add(routes, kReadyPath, shared, readyAnswer);
  if (shared->sources.snapshot) add(routes, kStatusPath, shared, statusAnswer);
}
