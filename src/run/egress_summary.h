// What one job's connections through the egress proxy came to.
#pragma once

#include <map>
#include <string>

struct EgressSummary {
  int allowed = 0;
  std::map<std::string, int> denied;  // "host:port" -> connections refused
  int deniedTotal() const;
  // "14 connections allowed, 2 denied (pastebin.com:443 ×2)"
  std::string text() const;
};
