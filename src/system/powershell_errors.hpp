// What the player reads of PowerShell's error stream.
//
// Windows PowerShell, started with -EncodedCommand and its output
// redirected, writes its error stream as CLIXML rather than text: a first
// line "#< CLIXML", then one <Objs> document in which each error's text
// comes in pieces, <S S="Error">...</S>, with XML's entities and PowerShell's
// own escapes _xHHHH_ (one UTF-16 code unit each: the line ends, control
// characters, and a "_x" that was in the text itself). Progress records and
// other streams come in the same document, and are nothing the player needs.
#pragma once

#include <string>
#include <string_view>

namespace corvessa {

// For a stream that starts with "#< CLIXML" (after a UTF-8 byte order mark,
// if any): the texts of its Error strings, one after the other, entities and
// escapes decoded; everything else in the document is left out, an Error
// string the stream ends inside of too. Any other stream: as it is. An
// escape or entity that names no character (a lone surrogate, zero, beyond
// U+10FFFF) becomes U+FFFD; a "_x" or "&" that starts no escape or entity
// of these forms stays as written. Never longer than `stream`, and UTF-8
// when `stream` is. Pure; any thread.
std::string powershell_error_text(std::string_view stream);

}  // namespace corvessa
