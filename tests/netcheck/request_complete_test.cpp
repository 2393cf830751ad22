/*
 * Runs request_complete over a table of raw payloads and compares its verdict with the expected
 * one. Under four bytes the verdict is true. From four bytes on, a payload without an empty line
 * is incomplete only if it begins as a GET or POST request. Once the empty line is there, the
 * method no longer matters: the first Content-Length line is held against the bytes that follow.
 * ValuesIn turns every row into its own test, so one failing row does not hide the others.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <cstdint>
#include <string>
#include <vector>

#include "netcheck/netcheck.hpp"

namespace corvessa {
namespace {

// The payload is a std::string so that it can hold zero bytes. The binary junk row passes its
// length of 5 explicitly, because a plain literal starting with \x00 would end up as an empty
// string.
struct CompleteCase {
  // Becomes part of the test name once punctuation is replaced, so two rows must not differ in
  // punctuation alone: gtest refuses duplicate names.
  const char* name;
  std::string payload;
  // True means there is nothing more to wait for, not that the request is valid. A body of 4 bytes
  // with 10 announced gives false; a malformed length counts as no body and gives true.
  bool complete;
};

// Most cases put the announced length against the body actually present.
const CompleteCase COMPLETE_CASES[] = {
    // Too short to judge: answered.
    {"empty", "", true},
    {"three bytes", "GET", true},
    {"three bytes of post", "POS", true},

    // No end of header yet.
    {"get and a blank only", "GET ", false},
    {"get request line", "GET / HTTP/1.1\r\n", false},
    {"post request line", "POST /submit HTTP/1.1\r\nHost: x\r\n", false},
    {"four bytes of something else", "ABCD", true},
    {"other method", "PUT / HTTP/1.1\r\n", true},
    {"methods are matched exactly", "get / HTTP/1.1\r\n", true},
    {"get without its blank", "GETX / HTTP/1.1\r\n", true},
    {"binary junk", std::string("\x00\x01\x02\x03\x04", 5), true},

    // Header complete, no body announced.
    {"get complete", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", true},
    {"only the empty line", "\r\n\r\n", true},
    {"end of header at the last four bytes", "GET /\r\n\r\n", true},
    {"first end of header counts", "POST /\r\n\r\nContent-Length: 50\r\n\r\n", true},

    // Announced body.
    {"post body partial", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123", false},
    {"post body full", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789", true},
    {"post body longer than announced", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n0123456789AB", true},
    {"post body one short", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\n012345678", false},
    {"upper-case name", "POST / HTTP/1.1\r\nCONTENT-LENGTH: 10\r\n\r\n0123", false},
    {"mixed-case name", "POST / HTTP/1.1\r\ncOnTeNt-LeNgTh: 10\r\n\r\n0123", false},
    {"lower-case name full", "POST / HTTP/1.1\r\ncontent-length: 4\r\n\r\n0123", true},
    {"no blank after colon", "POST /\r\nContent-Length:4\r\n\r\n012", false},
    {"leading plus", "POST /\r\nContent-Length: +4\r\n\r\n012", false},
    {"tabs around the value", "POST /\r\nContent-Length:\t4\t\r\n\r\n012", false},
    {"no-break spaces around the value", "POST /\r\nContent-Length: \xC2\xA0" "4\xC2\xA0\r\n\r\n012", false},
    {"ideographic space around the value", "POST /\r\nContent-Length:\xE3\x80\x80" "4\r\n\r\n012", false},
    {"lines ended by line feed only", "POST /\nContent-Length: 3\nHost: x\r\n\r\nab", false},
    {"first content-length decides", "POST /\r\nContent-Length: 5\r\nContent-Length: 0\r\n\r\n", false},
    {"first content-length decides even if invalid", "POST /\r\nContent-Length: x\r\nContent-Length: 5\r\n\r\n", true},
    {"request line itself can be the length line", "Content-Length: 3\r\n\r\nab", false},
    {"extra carriage return before the empty line", "POST /\r\nContent-Length: 3\r\r\n\r\nab", false},

    // A value that is not a plain number means no body.
    {"word", "POST /\r\nContent-Length: ten\r\n\r\n", true},
    {"negative", "POST /\r\nContent-Length: -1\r\n\r\n", true},
    {"two numbers", "POST /\r\nContent-Length: 1 0\r\n\r\n", true},
    {"plus alone", "POST /\r\nContent-Length: +\r\n\r\n", true},
    {"empty value", "POST /\r\nContent-Length:\r\n\r\n", true},
    {"hex", "POST /\r\nContent-Length: 0x10\r\n\r\n", true},
    {"beyond 64 bits", "POST /\r\nContent-Length: 18446744073709551616\r\n\r\n", true},
    {"invalid utf-8 around the value", "POST /\r\nContent-Length: \xA0" "4\r\n\r\n", true},
    {"invalid utf-8 inside the value", "POST /\r\nContent-Length: 4\xFF\r\n\r\n", true},

    // Announced lengths the segment can never hold must not wrap around.
    {"largest 64-bit length", "POST /\r\nContent-Length: 18446744073709551615\r\n\r\n", false},
    {"length with leading zeros", "POST /\r\nContent-Length: 0004\r\n\r\n0123", true},

    // Lines that only look like the header.
    {"name not at line start", "POST /\r\nX-Content-Length: 5\r\n\r\n", true},
    {"blank before colon", "POST /\r\nContent-Length : 5\r\n\r\n", true},
    {"name in a value", "POST /\r\nX: content-length: 5\r\n\r\n", true},
    {"invalid utf-8 in other lines", "POST /\xFF\xFE\r\nContent-Length: 2\r\n\r\n\xC3", false},
};

class CompleteTable : public ::testing::TestWithParam<CompleteCase> {};

TEST_P(CompleteTable, JudgesOneSegment) {
  const CompleteCase& c = GetParam();
  // Copying by iterators keeps embedded zero bytes, and a char such as \xA0 arrives as 0xA0 even
  // where char is signed.
  const std::vector<std::uint8_t> payload(c.payload.begin(), c.payload.end());
  EXPECT_EQ(request_complete(payload), c.complete);
}

// Without the naming function gtest would number the rows, and a failure would not tell which
// input it was.
INSTANTIATE_TEST_SUITE_P(Cases, CompleteTable, testing::ValuesIn(COMPLETE_CASES),
                         [](const testing::TestParamInfo<CompleteCase>& info) {
                           std::string name = info.param.name;
                           for (char& ch : name) {
                             // Test names may hold only letters, digits and underscores, so
                             // "upper-case name" becomes upper_case_name. The cast is needed
                             // because isalnum is undefined for negative values other than EOF.
                             if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
                           }
                           return name;
                         });

}  // namespace
}  // namespace corvessa
