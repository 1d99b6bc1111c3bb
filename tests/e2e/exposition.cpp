#include "exposition.h"

#include <gtest/gtest.h>

#include <sstream>
#include <stdexcept>

namespace testing_support {

Exposition parseExposition(const std::string& text) {
  Exposition e;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line.rfind("# HELP ", 0) == 0) continue;
    if (line.rfind("# TYPE ", 0) == 0) {
      std::istringstream t(line.substr(7));
      std::string name, type;
      t >> name >> type;
      e.types[name] = type;
      continue;
    }
    std::size_t space = line.rfind(' ');
    if (space == std::string::npos || line[0] == '#') {
      e.unparsed.push_back(line);
      continue;
    }
    try {
      e.samples[line.substr(0, space)] = std::stod(line.substr(space + 1));
    } catch (const std::exception&) {
      e.unparsed.push_back(line);
    }
  }
  return e;
}

void expectSamples(const Exposition& e, const std::map<std::string, double>& want) {
  for (const auto& [sample, value] : want) {
    auto it = e.samples.find(sample);
    if (it == e.samples.end()) {
      ADD_FAILURE() << "missing " << sample;
      continue;
    }
    EXPECT_EQ(it->second, value) << sample;
  }
}

}  // namespace testing_support
