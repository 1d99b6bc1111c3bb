#include "http/http_types.h"

#include <gtest/gtest.h>

// A failed body read is answered by its code, whatever its text says.
TEST(HttpTypes, ABodyRefusalFollowsTheErrorsCodeNotItsText) {
  struct Case {
    Error error;
    int status;
  } cases[] = {
      {codedError(ErrorCode::TooLarge, std::string(kBodyTooLarge)), 413},
      {codedError(ErrorCode::Busy, std::string(kServerBusy)), 503},
      {makeError(std::string(kBodyTooLarge)), 400},
      {makeError("unexpected end of body"), 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.message);
    const HttpResponse r = bodyRefusal(c.error);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.error.message + "\n");
    EXPECT_TRUE(r.close);
  }
}

TEST(HttpTypes, HeadersAreFoundIgnoringCaseFirstValueFirst) {
  HttpRequest req;
  req.headers = {{"X-Gitea-Event", "issues"}, {"x-gitea-event", "push"}};
  EXPECT_EQ(req.header("x-GITEA-event"), "issues");
  EXPECT_EQ(req.header("X-Missing"), "");
}
