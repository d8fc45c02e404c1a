// Reading the JSON reply fixtures of these tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "base/files.h"

namespace tavro::test {

inline std::string ApiFixture(const std::string& name) {
  const char* dir = std::getenv("TAVRO_API_FIXTURES");
  EXPECT_NE(dir, nullptr) << "TAVRO_API_FIXTURES is not set";
  if (!dir) return {};
  auto text = base::ReadFile(std::string(dir) + "/" + name);
  EXPECT_TRUE(text) << name;
  return text ? *text : std::string();
}

}  // namespace tavro::test
