#include "settings/gitea_settings.h"

#include <gtest/gtest.h>

#include "fake_gitea.h"
#include "support.h"

using testing_support::TempDir;
using testing_support::writeFile;

namespace {

// A real PEM certificate: the fake server's test CA.
struct Files {
  testing_support::FakeGitea tls{testing_support::FakeGitea::Tls::On};
  TempDir dir;
  std::string ca = tls.caFile();
  std::string notPem = dir.path + "/not.pem";
  std::string missing = dir.path + "/missing.pem";
  Files() { writeFile(notPem, "hello\n"); }
};

}  // namespace

TEST(GiteaSettings, Accepted) {
  Files f;
  ASSERT_TRUE(f.tls.ok()) << f.tls.error();
  struct Case {
    std::string url, token, caFile;
    std::string wantURL;
    bool wantEnabled;
    std::string wantWarning;
  };
  const std::string offURL =
      "warning: VORNA_GITEA_URL is set but VORNA_GITEA_TOKEN is not: feedback on Gitea stays off";
  const std::string offToken =
      "warning: VORNA_GITEA_TOKEN is set but VORNA_GITEA_URL is not: feedback on Gitea stays off";
  const Case cases[] = {
      {"", "", "", "", false, ""},
      {"https://git.example.com", "t0k", "", "https://git.example.com", true, ""},
      {"http://127.0.0.1:3000/", "t0k", "", "http://127.0.0.1:3000", true, ""},
      {"https://git.example.com/gitea//", "t0k", "", "https://git.example.com/gitea", true, ""},
      {"HTTPS://git.example.com", "t0k", "", "HTTPS://git.example.com", true, ""},
      {"https://git.example.com", "t0k", f.ca, "https://git.example.com", true, ""},
      {"https://git.example.com", "", "", "https://git.example.com", false, offURL},
      {"", "t0k", "", "", false, offToken},
      {"", "", f.ca, "", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " | " + c.token + " | " + c.caFile);
    auto got = parseGiteaSettings(c.url, c.token, c.caFile);
    ASSERT_TRUE(got.ok()) << got.error().message;
    EXPECT_EQ(got->URL, c.wantURL);
    EXPECT_EQ(got->Token, c.token);
    EXPECT_EQ(got->CAFile, c.caFile);
    EXPECT_EQ(got->Enabled, c.wantEnabled);
    EXPECT_EQ(got->Warning, c.wantWarning);
  }
}

TEST(GiteaSettings, Rejected) {
  Files f;
  ASSERT_TRUE(f.tls.ok()) << f.tls.error();
  struct Case {
    std::string url, token, caFile;
    std::string want;
  };
  const Case cases[] = {
      {"ftp://git.example.com", "t0k", "",
       "invalid VORNA_GITEA_URL=\"ftp://git.example.com\": it must begin with http:// or https://"},
      // Fatal with or without a token.
      {"git.example.com", "", "",
       "invalid VORNA_GITEA_URL=\"git.example.com\": it must begin with http:// or https://"},
      {"https://", "t0k", "", "invalid VORNA_GITEA_URL=\"https://\": it names no host"},
      {"http://:3000/", "t0k", "", "invalid VORNA_GITEA_URL=\"http://:3000/\": it names no host"},
      {"https://me:pw@git.example.com", "t0k", "",
       "invalid VORNA_GITEA_URL=\"https://me:pw@git.example.com\": it must not hold a user name or password"},
      {"https://git.example.com/?x=1", "t0k", "",
       "invalid VORNA_GITEA_URL=\"https://git.example.com/?x=1\": it must not have a query or fragment; the "
       "API "
       "is at <url>/api/v1"},
      {"https://git.example.com/ x", "t0k", "",
       "invalid VORNA_GITEA_URL=\"https://git.example.com/ x\": it holds white space or control characters"},
      {"https://git.example.com", "t0k\n", "",
       "invalid VORNA_GITEA_TOKEN: it holds white space or control characters"},
      {"https://git.example.com", "t0k", f.missing,
       "cannot read VORNA_GITEA_CA_FILE=\"" + f.missing + "\": no such file or directory"},
      {"https://git.example.com", "t0k", f.dir.path,
       "cannot read VORNA_GITEA_CA_FILE=\"" + f.dir.path + "\": not a regular file"},
      {"https://git.example.com", "t0k", f.notPem,
       "cannot read VORNA_GITEA_CA_FILE=\"" + f.notPem + "\": no PEM certificate in it"},
      // Fatal even when feedback would be off.
      {"", "", f.missing, "cannot read VORNA_GITEA_CA_FILE=\"" + f.missing + "\": no such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url + " | " + c.caFile);
    auto got = parseGiteaSettings(c.url, c.token, c.caFile);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().message, c.want);
    // The token never shows in an error.
    EXPECT_EQ(got.error().message.find("t0k"), std::string::npos);
  }
}

TEST(GiteaSettings, StartupLineNeverShowsTheToken) {
  auto s = parseGiteaSettings("https://git.example.com/", "sekrit-token", "");
  ASSERT_TRUE(s.ok());
  EXPECT_EQ(giteaStartupLine(s.value()), "feedback on Gitea is on: https://git.example.com");
  s->CAFile = "/etc/vorna-bot/ca.pem";
  EXPECT_EQ(giteaStartupLine(s.value()),
            "feedback on Gitea is on: https://git.example.com (trusting the CAs in /etc/vorna-bot/ca.pem)");
}
