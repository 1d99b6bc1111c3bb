// Signed Gitea deliveries for the end-to-end tests that start the real binary.
#pragma once

#include <string>

namespace e2e {

// The text as a JSON string, quotes included; control characters (NUL too) as \uXXXX.
std::string jsonString(const std::string& text);

// An issue_comment "created" delivery on acme/api issue #number by alice,
// whose comment is `comment`, the repository cloned from sshURL.
std::string issueCommentDelivery(const std::string& sshURL, int number, const std::string& comment);

// POSTs the body to /gitea-webhook on 127.0.0.1:port, signed with the secret;
// the answer's status, or -1 when there was none.
int deliverSigned(int port, const std::string& secret, const std::string& event, const std::string& body);

}  // namespace e2e
