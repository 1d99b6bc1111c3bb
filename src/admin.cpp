#include "admin.h"

#include <memory>
#include <utility>

#include "metrics.h"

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

void add(Routes& routes, const char* path, std::shared_ptr<const AdminSources> sources,
         HttpResponse (*answer)(const AdminSources&)) {
  addRoute(routes, path, [sources = std::move(sources), answer](HttpRequest& req) {
    if (!readOnly(req)) return notAllowed();
    return withNoStore(answer(*sources));
  });
}

}  // namespace

void registerAdmin(Routes& routes, AdminSources sources) {
  auto shared = std::make_shared<const AdminSources>(std::move(sources));
  if (shared->metrics) add(routes, kMetricsPath, shared, metricsAnswer);
  if (shared->health) add(routes, kHealthPath, shared, healthAnswer);
  if (shared->snapshot) add(routes, kStatusPath, shared, statusAnswer);
}
