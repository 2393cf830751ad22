// A DLL that says when it is loaded: on attaching to a process it creates
// the file named by CORVESSA_LOAD_MARK (if set). Handed to a command that
// must refuse it unloaded, it shows whether the command loaded it all the
// same.
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetEnvironmentVariableW(L"CORVESSA_LOAD_MARK", path, MAX_PATH);
    if (n > 0 && n < MAX_PATH) {
      const HANDLE file = ::CreateFileW(path, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
      if (file != INVALID_HANDLE_VALUE) ::CloseHandle(file);
    }
  }
  return TRUE;
}
