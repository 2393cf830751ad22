// Platform half of the console writer: putting bytes on a console that may
// stall, and getting a writer thread out of such a wait.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvessa::console_output {

// Appends text as the console gets it: line feeds as they are on Linux, as
// CR LF on Windows (what the C runtime's text mode wrote before us, and what
// a reader of a redirected console expects).
void append(std::string& bytes, std::string_view text);

// Writes a first part of `bytes` to `output` (standard output when none).
// Where the platform lets a wait be cut short (Linux), waits at most `step`
// for the console and may then write nothing; elsewhere it waits as long as
// the console does, until interrupt() ends the wait. The number of bytes
// written, or none when the console refuses them (closed, gone bad).
std::optional<std::size_t> write_some(const std::optional<std::intptr_t>& output, std::string_view bytes,
                                      std::chrono::milliseconds step);

// The calling thread, for interrupt(); release() gives it back.
std::intptr_t this_thread();
void release(std::intptr_t thread);

// Ends a write_some() of `thread` that waits for the console (nothing on a
// platform where a wait is cut into steps anyway). A write that has not
// begun yet is not affected: callers repeat this until the thread is out.
void interrupt(std::intptr_t thread);

}  // namespace corvessa::console_output
