// Starting programs on Windows: CreateProcessW with a quoted command line.
#include "os/process.h"

#include <windows.h>

#include <system_error>
#include <thread>

#include "text/utf8.h"

namespace tw::process {

namespace {

// Appends arg quoted so that CommandLineToArgvW and the C runtime read it
// back as exactly one argument: backslashes are literal except before a
// quotation mark, where they and the mark are escaped.
void appendQuoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  for (auto it = arg.begin();; ++it) {
    std::size_t backslashes = 0;
    while (it != arg.end() && *it == L'\\') {
      ++it;
      ++backslashes;
    }
    if (it == arg.end()) {
      // Double them so the closing quotation mark stays a delimiter.
      line.append(backslashes * 2, L'\\');
      break;
    }
    if (*it == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
      line += L'"';
    } else {
      line.append(backslashes, L'\\');
      line += *it;
    }
  }
  line += L'"';
}

}  // namespace

std::wstring commandLine(const std::vector<std::string>& argv) {
  std::wstring line;
  for (std::size_t i = 0; i < argv.size(); ++i) {
    if (i) line += L' ';
    appendQuoted(line, utf8::widen(argv[i]));
  }
  return line;
}

bool startDetached(const std::vector<std::string>& argv) {
  if (argv.empty()) return false;
  std::wstring line = commandLine(argv);
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // No application name: the first word is looked up on the search path
  // (".exe" added when it has no extension). No handles are inherited.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                      nullptr, &si, &pi))
    return false;
  CloseHandle(pi.hThread);
  HANDLE process = pi.hProcess;
  try {
    std::thread([process] {
      WaitForSingleObject(process, INFINITE);
      CloseHandle(process);
    }).detach();
  } catch (const std::system_error&) {
    // No thread to wait with: the program runs on all the same.
    CloseHandle(process);
  }
  return true;
}

std::vector<std::string> browserCommand(const os::environment&, const std::string& url) {
  return {"rundll32", "url.dll,FileProtocolHandler", url};
}

}  // namespace tw::process
