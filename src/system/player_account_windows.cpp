// The desktop's user on Windows: the token of the shell the player sees
// (Explorer), taken by the elevated launcher itself. The shell runs as the
// user who logged on, without administrator rights, whichever account the
// consent prompt elevated us as.
#include <windows.h>
#include <objbase.h>
#include <sddl.h>
#include <shlobj.h>

#include <vector>

#include "common/win32.hpp"
#include "system/player_account.hpp"
#include "system/system.hpp"

namespace corvessa {
namespace {

// The token's user, as a SID in a buffer of its own; empty on failure.
std::vector<unsigned char> token_user(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> buffer(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
  return buffer;
}

PSID sid_of(std::vector<unsigned char>& user) { return reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid; }

// DOMAIN\name, or the SID's text form when the name cannot be looked up.
std::string account_name(std::vector<unsigned char>& user) {
  if (user.empty()) return "an unknown account";
  wchar_t name[256];
  wchar_t domain[256];
  DWORD name_size = 256;
  DWORD domain_size = 256;
  SID_NAME_USE use;
  if (::LookupAccountSidW(nullptr, sid_of(user), name, &name_size, domain, &domain_size, &use)) {
    return narrow(domain) + "\\" + narrow(name);
  }
  wchar_t* text = nullptr;
  if (!::ConvertSidToStringSidW(sid_of(user), &text)) return "an unknown account";
  std::string shown = narrow(text);
  ::LocalFree(text);
  return shown;
}

bool is_elevated(HANDLE token) {
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  // A token whose elevation cannot be read is taken as elevated: acting as
  // it could gain nothing.
  if (!::GetTokenInformation(token, TokenElevation, &elevation, sizeof elevation, &size)) return true;
  return elevation.TokenIsElevated != 0;
}

std::optional<std::filesystem::path> known_folder_of(REFKNOWNFOLDERID id, HANDLE token) {
  wchar_t* path = nullptr;
  const HRESULT result = ::SHGetKnownFolderPath(id, 0, token, &path);
  std::optional<std::filesystem::path> folder;
  if (SUCCEEDED(result) && path != nullptr) folder = std::filesystem::path(std::wstring(path, ::lstrlenW(path)));
  ::CoTaskMemFree(path);
  return folder;
}

class WindowsAccount final : public PlayerAccount {
 public:
  std::optional<std::string> note() const override { return note_; }

  Result<ActingAsPlayer> act() const override {
    if (!impersonation_) return ActingAsPlayer();
    // Whatever the thread acted as before comes back at the end, so that
    // one scope inside another ends as it should.
    HANDLE before = nullptr;
    if (!::OpenThreadToken(::GetCurrentThread(), TOKEN_IMPERSONATE, TRUE, &before)) before = nullptr;
    auto previous = std::make_shared<UniqueHandle>(before);
    if (!::ImpersonateLoggedOnUser(impersonation_.get())) {
      return fail("cannot act as " + account_ + ": " + last_error_text());
    }
    return ActingAsPlayer([previous] { ::SetThreadToken(nullptr, previous->get()); });
  }

  std::optional<std::filesystem::path> documents_dir() const override { return documents_; }
  std::optional<std::filesystem::path> local_app_data_dir() const override { return app_data_; }
  std::intptr_t game_token() const override { return reinterpret_cast<std::intptr_t>(primary_.get()); }

  std::optional<std::string> note_;
  std::string account_;
  UniqueHandle primary_;
  UniqueHandle impersonation_;
  std::optional<std::filesystem::path> documents_;
  std::optional<std::filesystem::path> app_data_;
};

// Finds the facts and, when the shell's token is usable, keeps its two
// copies in `account`.
DesktopUserFacts find_desktop_user(WindowsAccount& account) {
  DesktopUserFacts facts;
  std::vector<unsigned char> own_user;
  if (HANDLE own = nullptr; ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &own)) {
    const UniqueHandle held(own);
    own_user = token_user(own);
  }
  facts.launcher_account = account_name(own_user);
  const auto missing = [&facts](std::string why) {
    facts.not_found = std::move(why);
    return facts;
  };

  const HWND shell = ::GetShellWindow();
  if (shell == nullptr) return missing("no desktop shell is running");
  DWORD pid = 0;
  ::GetWindowThreadProcessId(shell, &pid);
  if (pid == 0) return missing("the desktop shell's process is unknown");
  const UniqueHandle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process) return missing("cannot open the desktop shell's process: " + last_error_text());
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(process.get(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_IMPERSONATE,
                          &raw)) {
    return missing("cannot open the desktop shell's token: " + last_error_text());
  }
  const UniqueHandle shell_token(raw);

  auto shell_user = token_user(shell_token.get());
  facts.account = account_name(shell_user);
  facts.elevated = is_elevated(shell_token.get());
  if (facts.elevated) return facts;
  facts.same_account = !own_user.empty() && !shell_user.empty() && ::EqualSid(sid_of(own_user), sid_of(shell_user));

  // One copy to start the game with, one to act as on our own threads.
  constexpr DWORD access = TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_IMPERSONATE |
                           TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID;
  HANDLE primary = nullptr;
  HANDLE impersonation = nullptr;
  if (!::DuplicateTokenEx(shell_token.get(), access, nullptr, SecurityImpersonation, TokenPrimary, &primary)) {
    return missing("cannot copy the desktop shell's token: " + last_error_text());
  }
  account.primary_.reset(primary);
  if (!::DuplicateTokenEx(shell_token.get(), access, nullptr, SecurityImpersonation, TokenImpersonation,
                          &impersonation)) {
    return missing("cannot copy the desktop shell's token: " + last_error_text());
  }
  account.impersonation_.reset(impersonation);

  account.documents_ = known_folder_of(FOLDERID_Documents, account.impersonation_.get());
  account.app_data_ = known_folder_of(FOLDERID_LocalAppData, account.impersonation_.get());
  if (!account.documents_ || !account.app_data_) {
    return missing("cannot find the folders of " + facts.account);
  }
  return facts;
}

}  // namespace

std::shared_ptr<const PlayerAccount> find_player_account() {
  auto account = std::make_shared<WindowsAccount>();
  const DesktopUserFacts facts = find_desktop_user(*account);
  const AccountChoice choice = choose_account(facts);
  account->note_ = choice.line;
  account->account_ = facts.account;
  if (!choice.as_desktop_user) {
    // Everything as before: our own token, our own folders.
    account->primary_.reset();
    account->impersonation_.reset();
    account->documents_ = corvessa::documents_dir();
    account->app_data_ = corvessa::local_app_data_dir();
  }
  return account;
}

}  // namespace corvessa
