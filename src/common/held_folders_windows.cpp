#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "common/held_folders.hpp"
#include "common/text.hpp"
#include "common/win32.hpp"

namespace corvessa {
namespace {

// Where the handle's folder really is, links resolved ("\\?\C:\...").
std::optional<std::wstring> final_path(HANDLE handle) {
  std::wstring buffer(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetFinalPathNameByHandleW(handle, buffer.data(), static_cast<DWORD>(buffer.size()),
                                                FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n == 0) return std::nullopt;
    if (n < buffer.size()) {
      buffer.resize(n);
      return buffer;
    }
    buffer.resize(n);
  }
}

bool same_path(const std::wstring& a, const std::wstring& b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// A held folder may be read and written by others as usual, but not renamed
// or removed: no FILE_SHARE_DELETE.
UniqueHandle open_folder(const std::filesystem::path& path, bool follow) {
  const DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (follow ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  return UniqueHandle(::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_EXISTING, flags, nullptr));
}

std::string link_refused(const std::filesystem::path& path) {
  return path_to_utf8(path) +
         " is a junction or symbolic link; the launcher does not follow links in the player's folders";
}

}  // namespace

Result<std::shared_ptr<const void>> hold_folders(const std::filesystem::path& base,
                                                 const std::filesystem::path& below, bool create) {
  auto held = std::make_shared<std::vector<UniqueHandle>>();
  held->push_back(open_folder(base, true));
  if (!held->back()) return fail("cannot open " + path_to_utf8(base) + ": " + last_error_text());
  std::optional<std::wstring> parent_final = final_path(held->back().get());
  std::filesystem::path reached = base;
  for (const auto& part : below) {
    reached /= part;
    if (create && !::CreateDirectoryW(reached.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) {
      return fail("cannot create " + path_to_utf8(reached) + ": " + last_error_text());
    }
    UniqueHandle folder = open_folder(reached, false);
    if (!folder) return fail("cannot open " + path_to_utf8(reached) + ": " + last_error_text());
    // Windows marks junctions and symbolic links as name surrogates; the
    // reparse points of cloud files are none.
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(folder.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag)) {
      return fail(link_refused(reached));
    }
    // And the folder must be where its parent is: a link that the system
    // does not show as a reparse point (Wine shows its Unix links so) has
    // been followed, and its final path gives it away. A file system that
    // cannot tell a final path is left to the check above.
    const std::optional<std::wstring> final = final_path(folder.get());
    if (parent_final && final) {
      std::wstring expected = *parent_final;
      if (!expected.ends_with(L'\\')) expected += L'\\';
      expected += part.native();
      if (!same_path(expected, *final)) return fail(link_refused(reached));
    }
    parent_final = final;
    held->push_back(std::move(folder));
  }
  return std::shared_ptr<const void>(std::move(held));
}

}  // namespace corvessa
