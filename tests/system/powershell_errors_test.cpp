// The error stream of Windows PowerShell as the player reads it: CLIXML
// documents as PowerShell 5.1 writes them, and plain text.
#include "system/powershell_errors.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvessa {
namespace {

// The document's frame as PowerShell writes it.
std::string clixml(const std::string& objects) {
  // The first line, #< CLIXML, is what sets such a stream apart from plain text; the table below
  // has both kinds.
  return "#< CLIXML\r\n<Objs Version=\"1.1.0.1\" xmlns=\"http://schemas.microsoft.com/powershell/2004/04\">" +
         objects + "</Objs>";
}

// Puts the text in unescaped, so a case has to write its own XML entities and _xHHHH_ escapes.
std::string error(const std::string& text) { return "<S S=\"Error\">" + text + "</S>"; }

// The progress record PowerShell sends on its first module load.
const std::string PROGRESS =
    "<Obj S=\"progress\" RefId=\"0\"><TN RefId=\"0\"><T>System.Management.Automation.PSCustomObject</T>"
    "<T>System.Object</T></TN><MS><I64 N=\"SourceId\">1</I64><PR N=\"Record\"><AV>Preparing modules for first "
    "use.</AV><AI>0</AI><Nil /><PI>-1</PI><PC>-1</PC><T>Completed</T><SR>-1</SR><SD> </SD></PR></MS></Obj>";

// The cases fix the order of decoding: XML entities first, then the _xHHHH_ escapes, without a
// second look at the result. So &#95;x000D_ turns into _x000D_ and then into a carriage return,
// while _x005F_x000D_ yields an underscore followed by a plain x000D_, which is not decoded again.
// Escapes are UTF-16 units: D83C and DFAE join into U+1F3AE, four bytes of UTF-8, and a lone half
// or a zero becomes U+FFFD. Malformed escapes and unknown entities stay as they are.
TEST(PowershellErrorText, DecodesTheErrorStringsOfACliXmlStreamAndNothingElse) {
  const struct {
    const char* what;
    std::string stream;
    std::string text;
  } cases[] = {
      {"a failed cmdlet, as PowerShell 5.1 writes it",
       clixml(PROGRESS + error("New-NetRoute : Access is denied. _x000D__x000A_") +
              error("At line:1 char:1_x000D__x000A_") +
              error("+ New-NetRoute -DestinationPrefix &apos;203.0.113.80/32&apos; -InterfaceIndex 7_x000D__x000A_") +
              error("+ ~~~~~~~~~~~~_x000D__x000A_") +
              error("    + CategoryInfo          : PermissionDenied: (MSFT_NetRoute:ROOT/StandardCimv2/MSFT_NetRoute) "
                    "[New-NetRoute], CimException_x000D__x000A_")),
       "New-NetRoute : Access is denied. \r\nAt line:1 char:1\r\n"
       "+ New-NetRoute -DestinationPrefix '203.0.113.80/32' -InterfaceIndex 7\r\n+ ~~~~~~~~~~~~\r\n"
       "    + CategoryInfo          : PermissionDenied: (MSFT_NetRoute:ROOT/StandardCimv2/MSFT_NetRoute) "
       "[New-NetRoute], CimException\r\n"},
      {"only progress", clixml(PROGRESS), ""},
      {"other streams' strings left out",
       clixml("<S S=\"warning\">careful</S>" + error("bad") + "<S S=\"verbose\">chatty</S><S S=\"debug\">x</S>"),
       "bad"},
      {"XML's entities", clixml(error("&lt;rule &quot;Corvessa&quot;&gt; &amp; &#x41;&#66;")),
       "<rule \"Corvessa\"> & AB"},
      {"an underscore escaped where \"_x\" was in the text", clixml(error("path_x005F_x000D_name")),
       "path_x000D_name"},
      {"a character beyond the BMP in two escapes", clixml(error("_xD83C__xDFAE_ game")), "\xF0\x9F\x8E\xAE game"},
      {"a lone surrogate and zero", clixml(error("a_xD83C_b_x0000_c")), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD" "c"},
      {"control characters, lower-case digits",
       clixml(error("_x001B_[31mred_x001b_[0m_x0009_tab")), "\x1b[31mred\x1b[0m\ttab"},
      {"entities that name nothing, or are not ours", clixml(error("&#0; &#x110000; &nbsp; & &#xZ;")),
       "\xEF\xBF\xBD \xEF\xBF\xBD &nbsp; & &#xZ;"},
      {"escapes that are not whole", clixml(error("_x00D_ _x000G_ _X000D_ _x000D")),
       "_x00D_ _x000G_ _X000D_ _x000D"},
      {"XML first, then the escapes, as PowerShell wrote them", clixml(error("&#95;x000D_")), "\r"},
      {"after a byte order mark", "\xEF\xBB\xBF" + clixml(error("denied")), "denied"},
      {"a stream cut inside an Error string", clixml(error("first")) + "<S S=\"Error\">second, cut", "first"},
      {"a header and nothing after it", "#< CLIXML", ""},
      {"plain text", "New-NetRoute : Access is denied.\r\n", "New-NetRoute : Access is denied.\r\n"},
      {"plain text that mentions CLIXML later", "error: #< CLIXML " + error("x"), "error: #< CLIXML " + error("x")},
      {"nothing", "", ""},
  };
  // An Error string cut off before its closing tag is dropped, and a stream that does not begin
  // with the header comes back unchanged.
  for (const auto& c : cases) {
    EXPECT_EQ(powershell_error_text(c.stream), c.text) << c.what;
    // Decoding may never lengthen the text. The tightest replacement here is &#0;, four characters
    // that become the three bytes of U+FFFD; the seven characters of _x0000_ become the same
    // three.
    EXPECT_LE(powershell_error_text(c.stream).size(), c.stream.size()) << c.what;
  }
}

}  // namespace
}  // namespace corvessa
