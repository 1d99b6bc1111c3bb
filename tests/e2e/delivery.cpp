#include "delivery.h"

#include "base/text.h"
#include "support.h"
#include "webhook/endpoint.h"

namespace e2e {

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      out += "\\u00";
      appendHexByte(out, c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string issueCommentDelivery(const std::string& sshURL, int number, const std::string& comment) {
  const std::string issueURL = "https://git.example.test/acme/api/issues/" + std::to_string(number);
  return R"({"action":"created","issue":{"number":)" + std::to_string(number) +
         R"(,"body":"the issue","user":{"login":"alice"},"html_url":")" + issueURL +
         R"("},"comment":{"id":1,"body":)" + jsonString(comment) + R"(,"html_url":")" + issueURL +
         R"(#c1"},"repository":{"full_name":"acme/api","name":"api","default_branch":"main","ssh_url":)" +
         jsonString(sshURL) + R"(},"sender":{"login":"alice"}})";
}

int deliverSigned(int port, const std::string& secret, const std::string& event, const std::string& body) {
  auto reply = testing_support::httpExchange(
      port, testing_support::postRequest(
                "/gitea-webhook", body,
                {{"X-Gitea-Event", event}, {"X-Gitea-Signature", hmacSha256Hex(secret, body)}}));
  return reply ? reply->status : -1;
}

}  // namespace e2e
