// The digests the service computes: SHA-256 of a body (the journal's replay
// key, the mirrors' names) and the webhook's HMAC-SHA-256, in lower-case hex.
#pragma once

#include <string>
#include <string_view>

// Lower-case hex SHA-256 of data.
std::string sha256Hex(std::string_view data);

// Lower-case hex HMAC-SHA-256 of data keyed with key.
std::string hmacSha256Hex(std::string_view key, std::string_view data);
