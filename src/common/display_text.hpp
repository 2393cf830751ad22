// Text from the network as it may be shown to a person: on the player's
// console, in the launcher's log, in the relay's log. Shared by the launcher
// and the relay, so a name reads the same in both.
#pragma once

#include <string>
#include <string_view>

namespace corvessa {

// `text` with exactly what is unsafe or invisible written as an escape:
//
// - control characters (C0, DEL, C1) and the line and paragraph separators
//   (U+2028, U+2029): they would end a line and start a forged one, or drive
//   a terminal; NUL, tab, CR and LF as \0, \t, \r, \n, the rest as \u{hex};
// - every default-ignorable code point (zero-width characters, joiners,
//   variation selectors, tags, the Hangul fillers, ...), the bidirectional
//   controls, and the format characters that print nothing of their own
//   (the Arabic number signs U+0600..U+0605, the interlinear annotation
//   controls, ...), as \u{hex}: a name made of them looks blank, or exactly
//   like another name, or reorders the rest of its line;
// - bytes that are not UTF-8, each as U+FFFD;
// - each character of `also_escaped` (ASCII only), as \u{hex}: the relay
//   quotes names with ', so a ' inside one must not look like the end.
//
// Everything else, `"` and `\` included, appears as it is. No quotes are
// added. Any thread.
std::string display_text(std::string_view text, std::string_view also_escaped = {});

// True for the code points display_text writes as an escape whatever
// `also_escaped` says (see above). The one rule for what is unsafe or
// invisible: the relay codec's text form escapes by it too.
bool is_escaped_for_display(char32_t code_point);

}  // namespace corvessa
