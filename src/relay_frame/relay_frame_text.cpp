// The relay messages' text form, for logs, tests and the console: every
// string from the network escaped so that it can neither forge a line nor
// drive a terminal.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/display_text.hpp"
#include "common/overloaded.hpp"
#include "common/text.hpp"
#include "relay_frame/relay_frame.hpp"

namespace corvessa {
namespace {

// Each pass handles one code point. next_utf8_code_point moves i past what it read, so start to i
// covers exactly that character's bytes; the loop ends only because i advances, on invalid input
// too.
void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t start = i;
    const auto cp = next_utf8_code_point(text, i);
    if (!cp) {
      // Only strings built inside the program can get here (decoded ones are
      // valid); show the byte the way a lossy decoder would.
      out.append("\xEF\xBF\xBD");
    } else if (*cp == '"' || *cp == '\\') {
      // The backslash is escaped as well as the quote, so a typed backslash followed by n comes
      // out as two backslashes and an n, distinct from a real newline.
      out.push_back('\\');
      out.push_back(static_cast<char>(*cp));
    } else if (*cp == 0) {
      out.append("\\0");
    } else if (*cp == '\t') {
      out.append("\\t");
    } else if (*cp == '\r') {
      out.append("\\r");
    } else if (*cp == '\n') {
      out.append("\\n");
    } else if (is_escaped_for_display(*cp)) {
      // The braces end the hex digits, so a digit or letter that follows in the text cannot be
      // read as part of the code.
      out.append("\\u{");
      append_lower_hex(out, *cp);
      out.push_back('}');
    } else {
      out.append(text.substr(start, i - start));
    }
  }
}

void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  append_escaped(out, text);
  out.push_back('"');
}

// Decimal, since std::to_string sees each byte promoted to int: bytes 1 and 255 give [1, 255], and
// an empty vector gives [].
void append_bytes(std::string& out, const std::vector<std::uint8_t>& bytes) {
  out.push_back('[');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i != 0) out.append(", ");
    out.append(std::to_string(bytes[i]));
  }
  out.push_back(']');
}

// Builds "Name { field: value, ... }" one field at a time.
class Fields {
 public:
  // Keeps a reference, so the string must outlive this object. Names are written unescaped: pass
  // literals, never network text.
  Fields(std::string& out, const char* name) : out_(out) {
    out_.append(name);
    out_.append(" { ");
  }
  // Writes the separator before every field but the first, then returns the string so the caller
  // can append the value straight after the colon.
  std::string& field(const char* name) {
    if (!first_) out_.append(", ");
    first_ = false;
    out_.append(name);
    out_.append(": ");
    return out_;
  }
  Fields& number(const char* name, std::uint16_t value) {
    field(name).append(std::to_string(value));
    return *this;
  }
  Fields& text(const char* name, const std::string& value) {
    append_quoted(field(name), value);
    return *this;
  }
  Fields& bytes(const char* name, const std::vector<std::uint8_t>& value) {
    append_bytes(field(name), value);
    return *this;
  }
  // No destructor does this, so each chain must end with it or the brace stays open.
  void close() { out_.append(" }"); }

 private:
  std::string& out_;
  bool first_ = true;
};

}  // namespace

// A PeerLeft with peer 7 gives PeerLeft { peer: 7 }. Strings go through text(), which quotes and
// escapes them.
std::string to_string(const RelayMessage& message) {
  std::string out;
  std::visit(Overloaded{
                 [&](const Hello& m) {
                   Fields(out, "Hello").number("version", m.version).text("room", m.room).text("player", m.player).close();
                 },
                 [&](const Welcome& m) { Fields(out, "Welcome").number("peer", m.peer).close(); },
                 [&](const PeerJoined& m) {
                   Fields(out, "PeerJoined").number("peer", m.peer).text("player", m.player).close();
                 },
                 [&](const PeerLeft& m) { Fields(out, "PeerLeft").number("peer", m.peer).close(); },
                 [&](const Datagram& m) {
                   Fields(out, "Datagram")
                       .number("peer", m.peer)
                       .number("src_port", m.src_port)
                       .number("dst_port", m.dst_port)
                       .bytes("payload", m.payload)
                       .close();
                 },
                 [&](const Error& m) { Fields(out, "Error").text("message", m.message).close(); },
             },
             message);
  return out;
}

std::string escape_text(std::string_view text) {
  std::string out;
  // Enough when nothing is escaped; escapes make the string grow further.
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

std::string to_string(const std::optional<RelayMessage>& message) {
  if (!message) return "None";
  // The dereferenced value matches the RelayMessage overload exactly, so this does not call
  // itself.
  return "Some(" + to_string(*message) + ")";
}

}  // namespace corvessa
