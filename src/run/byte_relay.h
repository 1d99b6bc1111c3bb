// Copying bytes both ways between two connected descriptors until both
// directions have ended: the egress proxy between the sandbox and a host,
// the relay inside between a program and the proxy.
#pragma once

#include <string>
#include <string_view>

// Copies a→b and b→a; an end of one direction shuts down writing on the other
// side, so that half-closed connections work. Returns when both have ended
// or either fails. Bytes in `firstToB` go to b before anything read from a.
void relayBytes(int a, int b, std::string_view firstToB = {});
// The same with a's two directions on two descriptors (standard input and output).
void relayBytes(int aIn, int aOut, int b, std::string_view firstToB);

// Reads from fd until a blank line ends an HTTP head (at most maxBytes):
// the head with its blank line, and what came after it in `rest`. Empty when
// the connection ended or the head was too long.
std::string readHead(int fd, std::string& rest, std::size_t maxBytes = 16384);

// Writes all of text; false on failure.
bool writeAll(int fd, std::string_view text);
