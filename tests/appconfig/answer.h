#pragma once

#include <gtest/gtest.h>

#include "apirecords/records_config.h"
#include "base/json.h"

namespace tavro::appconfig::testing {

// An app-config answer decoded the way the service's reply is.
inline apirecords::AppConfigResponse answer(const std::string& body) {
  auto r = json::DecodeText<apirecords::AppConfigResponse>(body);
  EXPECT_TRUE(r) << body;
  return r ? *r : apirecords::AppConfigResponse{};
}

}  // namespace tavro::appconfig::testing
