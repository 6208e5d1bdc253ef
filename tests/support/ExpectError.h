#pragma once
// Test helpers that run a call expected to throw and check what it threw.

#include <gtest/gtest.h>

#include <string>

namespace testsupport {

// Expects `call` to throw an Error equal to `expected`.
template <typename Error, typename Call>
void expectError(Call&& call, const Error& expected) {
  try {
    call();
    ADD_FAILURE() << "no error thrown, expected: " << expected.what();
  } catch (const Error& error) {
    EXPECT_EQ(error, expected);
  }
}

// Expects `call` to throw an Error whose message contains every one of `parts`.
template <typename Error, typename Call, typename... Parts>
void expectErrorMentioning(Call&& call, const Parts&... parts) {
  try {
    call();
    ADD_FAILURE() << "no error thrown";
  } catch (const Error& error) {
    const std::string message = error.what();
    for (const std::string& part : {std::string(parts)...})
      EXPECT_NE(message.find(part), std::string::npos) << "\"" << part << "\" not in: " << message;
  }
}

}  // namespace testsupport
