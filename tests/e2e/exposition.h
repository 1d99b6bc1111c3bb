// The Prometheus text exposition format read back, for the tests that check
// what /metrics says.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace testing_support {

// Each family's type, and each sample by its name and labels as written
// ("name{a=\"x\",b=\"y\"}").
struct Exposition {
  std::map<std::string, std::string> types;
  std::map<std::string, double> samples;
  std::vector<std::string> unparsed;  // lines that are neither comments nor samples
};

Exposition parseExposition(const std::string& text);

// A test failure for each sample of `want` that `e` lacks or holds with
// another value.
void expectSamples(const Exposition& e, const std::map<std::string, double>& want);

}  // namespace testing_support
