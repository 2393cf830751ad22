// The portable half of the system helpers: everything here stands on
// run_process, find_system_tool and FileReader, which the platform files give.
#include "system/system.hpp"

#include <openssl/evp.h>

#include <memory>
#include <vector>

#include "common/text.hpp"
#include "system/file_reader.hpp"
#include "system/powershell_errors.hpp"
#include "system/process.hpp"
#include "system/quoting.hpp"
#include "system/system_message.hpp"

namespace corvessa {
namespace {

constexpr std::size_t digest_chunk_size = 1024 * 1024;

std::string trimmed_text(std::string_view bytes) {
  // Valid output, the usual case, is trimmed where it lies; a firewall
  // listing can run to megabytes.
  if (is_valid_utf8(bytes)) return std::string(trim_unicode(bytes));
  // PowerShell may write in the console's code page; bad bytes become U+FFFD
  // rather than ending the run.
  return std::string(trim_unicode(utf8_lossy(bytes)));
}

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

Result<std::string> run_powershell(std::string_view script) {
  // -NoProfile keeps the profiles out, not the modules: a cmdlet's module
  // is loaded from the first folder of PSModulePath that has it, and the
  // player's own Documents\WindowsPowerShell\Modules comes first there (the
  // player may also set the variable, and we inherit it). With administrator
  // rights only the system's modules may load: the folder beside
  // powershell.exe, which find_system_tool takes from the system folder.
  std::vector<EnvironmentSetting> environment;
  if (const auto powershell = find_system_tool("powershell")) {
    environment.push_back({"PSModulePath", path_to_utf8(powershell->parent_path() / "Modules")});
  }
  auto output = run_system_tool("powershell", powershell_arguments(script), environment);
  if (!output) return fail("could not run PowerShell: " + output.error());
  std::string out = trimmed_text(output->out);
  if (output->exit_code == 0) return out;
  // The blank stays even when a part is empty: callers embed this text as is.
  return fail(out + " " + trimmed_text(powershell_error_text(output->err)));
}

namespace {

// Reads the open file to its end into a SHA-256 digest.
DigestResult digest_of(FileReader& file) {
  DigestResult result;
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context) {
    result.error = std::make_error_code(std::errc::not_enough_memory);
    return result;
  }
  // SHA-256 cannot fail to start or to take bytes in a working OpenSSL; if it
  // ever does, the caller shows it like any other reason the file could not
  // be read rather than a digest that is not one.
  const auto digest_failed = [&result] {
    result.error = std::make_error_code(std::errc::function_not_supported);
    return result;
  };
  if (EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) return digest_failed();

  // One buffer for the whole file: the executable is tens of megabytes and
  // must not be held in memory at once.
  std::vector<unsigned char> buffer(digest_chunk_size);
  for (;;) {
    const std::size_t n = file.read(buffer, result.error);
    if (result.error) return result;
    if (n == 0) break;
    if (EVP_DigestUpdate(context.get(), buffer.data(), n) != 1) return digest_failed();
  }

  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1) return digest_failed();

  static constexpr char digits[] = "0123456789abcdef";
  result.hex.reserve(2 * length);
  for (unsigned int i = 0; i < length; ++i) {
    result.hex.push_back(digits[digest[i] >> 4]);
    result.hex.push_back(digits[digest[i] & 0x0F]);
  }
  return result;
}

}  // namespace

DigestResult file_sha256_hex(const std::filesystem::path& path) {
  DigestResult result;
  FileReader file = FileReader::open(path, result.error);
  if (result.error) return result;
  return digest_of(file);
}

HeldDigest hold_file_sha256_hex(const std::filesystem::path& path) {
  HeldDigest held;
  auto file = std::make_shared<FileReader>(FileReader::open(path, held.error));
  if (held.error) return held;
  auto digest = digest_of(*file);
  if (digest.error) {
    held.error = digest.error;
    return held;
  }
  held.hex = std::move(digest.hex);
  held.handle = file->native();
  held.hold = std::move(file);
  return held;
}

std::optional<std::filesystem::path> game_documents_dir() {
  auto documents = documents_dir();
  if (!documents) return std::nullopt;
  return *documents / "My Games" / "Tessaryn";
}

std::string error_text(const std::error_code& error) {
  // The system's own wording, as one line: Windows ends its messages with a
  // line break.
  std::string text = trimmed_text(system_message(error));
  if (text.empty()) text = "system error " + std::to_string(error.value());
  return text;
}

}  // namespace corvessa
