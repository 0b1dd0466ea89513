/*
 * Checks that error_text puts the message, with trailing blanks trimmed, before its code as eight
 * upper-case hex digits in parentheses, and gives the bare hex when the message is empty or blank.
 */
#include "platform/pkcs12/error_text.hpp"

#include <gtest/gtest.h>

namespace {

TEST(ErrorText, MessageThenCodeAsThirtyTwoBitHex) {
  struct Case {
    const char* message;
    std::int64_t code;
    const char* text;
  };
  for (const auto& c : {
           // Negative codes wrap to 32 bits: -8177 prints as 0xFFFFE00F and -1 as 0xFFFFFFFF.
           Case{"The security password entered is incorrect.", -8177,
                "The security password entered is incorrect. (0xFFFFE00F)"},
           Case{"mac verify failure", 0x11800071, "mac verify failure (0x11800071)"},
           Case{"Not a directory\r\n \t", -5994, "Not a directory (0xFFFFE896)"},
           Case{"system", 0x80000002, "system (0x80000002)"},
           Case{"zero", 0, "zero (0x00000000)"},
           Case{"", 0x1F, "0x0000001F"},
           Case{" \n", -1, "0xFFFFFFFF"},
       }) {
    EXPECT_EQ(halvern::platform::error_text(c.message, c.code), c.text);
  }
}

}  // namespace
