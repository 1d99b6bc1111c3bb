// The settings of feedback on Gitea (VORNA_GITEA_URL, VORNA_GITEA_TOKEN,
// VORNA_GITEA_CA_FILE), checked from their values: loadConfig reads the
// environment and passes them in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

struct GiteaSettings {
  std::string URL;       // without trailing "/"; empty: not set
  std::string Token;     // never logged
  std::string CAFile;    // empty: the system's trust store
  bool Enabled = false;  // URL and token are both set
  std::string Warning;   // a start-up warning line to log ("warning: ..."), or empty
};

// Checks the three values (empty means unset). An error, fatal at start-up,
// names the variable: a URL that is not http:// or https:// with a host (and no
// user, query or fragment), a token with white space or control characters, a
// CA file that cannot be read or holds no PEM certificate. These are errors
// with or without the other settings. A URL without a token, or a token
// without a URL, is no error: Enabled stays false and Warning says so.
Result<GiteaSettings> parseGiteaSettings(std::string_view url, std::string_view token,
                                         std::string_view caFile);

// The start-up line for enabled settings, such as
// "feedback on Gitea is on: https://git.example.com"; never the token.
std::string giteaStartupLine(const GiteaSettings& settings);
