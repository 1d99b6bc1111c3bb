/*
 * Builds the plain answers shared by the server and its handlers, looks up request headers and
 * fills the route table, without touching a connection.
 */
#include "http/http_types.h"

#include "base/text.h"

std::string HttpRequest::header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (equalFoldAscii(k, name)) return v;
  // A header sent with an empty value gives the same result, so callers cannot tell the two apart.
  return "";
}

HttpResponse plainText(int status, std::string_view message) {
  HttpResponse r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
  r.body = std::string(message) + "\n";
  return r;
}

HttpResponse emptyAnswer(int status) {
  HttpResponse r;
  r.status = status;
  return r;
}

HttpResponse bodyRefusal(const Error& error) {
  int status = 400;
  if (error.code == ErrorCode::TooLarge) status = 413;
  if (error.code == ErrorCode::Busy) status = 503;
  HttpResponse r = plainText(status, error.message);
  // Makes settleBody return before it tries to drain the body.
  r.close = true;
  return r;
}

void addRoute(Routes& routes, std::string path, Handler handler) {
  // A path registered twice keeps the later handler.
  routes.exact.insert_or_assign(std::move(path), std::move(handler));
}
