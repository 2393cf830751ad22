// The relaunch test starts this test program again through the shell. The
// copy finds this variable set, writes the arguments it was given to the
// named file (hex UTF-8, one a line) and ends without running any test.
#pragma once

namespace corvessa::testing {

inline constexpr wchar_t relaunch_record_variable[] = L"CORVESSA_TEST_RELAUNCH_RECORD";

// Returns true when this process is such a copy and has done its part.
bool record_relaunch_if_asked();

}  // namespace corvessa::testing
