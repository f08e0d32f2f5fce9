#include "app/browser.h"

#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

#include "app/app.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
extern char** environ;
#endif

namespace fs = std::filesystem;

namespace layova {

namespace {

// Windows: absolute executable paths per browser, in the order they are tried.
const std::map<std::string, std::vector<std::string>> browsers = {
    {"chrome",
     {R"(C:\Program Files\Google\Chrome\Application\chrome.exe)",
      R"(C:\Program Files (x86)\Google\Chrome\Application\chrome.exe)"}},
    {"firefox", {R"(C:\Program Files\Mozilla Firefox\firefox.exe)", R"(C:\Program Files (x86)\Mozilla Firefox\firefox.exe)"}},
    {"edge",
     {R"(C:\Program Files (x86)\Microsoft\Edge\Application\msedge.exe)",
      R"(C:\Program Files\Microsoft\Edge\Application\msedge.exe)"}},
};

// Every other system, macOS included: command names looked up on the search path.
const std::map<std::string, std::vector<std::string>> linux_cmds = {
    {"chrome", {"google-chrome", "google-chrome-stable", "chromium", "chromium-browser"}},
    {"firefox", {"firefox"}},
    {"edge", {"microsoft-edge", "microsoft-edge-stable"}},
};

#ifdef _WIN32
constexpr bool kWindows = true;
constexpr char kPathSeparator = ';';
#else
constexpr bool kWindows = false;
constexpr char kPathSeparator = ':';
#endif

#if defined(__APPLE__)
constexpr char kDefaultOpener[] = "open";
#else
constexpr char kDefaultOpener[] = "xdg-open";
#endif

std::string search_path() {
  const char* path = std::getenv("PATH");
  return path ? path : "/usr/local/bin:/usr/bin:/bin";
}

#ifdef _WIN32
std::wstring widen(const std::string& s) {
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(n, L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

// Starts `program` with the address as its only argument, without waiting for it.
void start_program(const std::string& program, const std::string& url) {
  std::wstring command = widen(windows_command_line(program, url));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(widen(program).c_str(), command.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr,
                      nullptr, &si, &pi)) {
    throw std::runtime_error("cannot start " + program + ": error " + std::to_string(GetLastError()));
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
}

void open_default_browser(const std::string& url) {
  auto result = reinterpret_cast<INT_PTR>(ShellExecuteW(nullptr, L"open", widen(url).c_str(), nullptr, nullptr, SW_SHOWNORMAL));
  if (result <= 32) throw std::runtime_error("the shell cannot open " + url + ": error " + std::to_string(result));
}
#else
// Starts the executable at `path` as program `name` with the address as its only
// argument. The child gets a clean signal state (the program blocks SIGINT and
// ignores SIGPIPE for itself); a thread of its own reaps it so no zombie is left,
// while nothing waits for the browser to open.
void start_program(const std::string& path, const std::string& name, const std::string& url) {
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string arg0 = name, arg1 = url;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int err = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv, environ);
  posix_spawnattr_destroy(&attr);
  if (err != 0) throw std::runtime_error("cannot start " + path + ": " + std::strerror(err));
  std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
}

void open_default_browser(const std::string& url) {
  std::string opener = find_on_path(kDefaultOpener, search_path());
  if (opener.empty()) throw std::runtime_error(std::string(kDefaultOpener) + " is not on the search path");
  start_program(opener, kDefaultOpener, url);
}
#endif

// One argument for a Windows command line: quoted, with each quote escaped and the
// backslashes before a quote (or before the closing quote) doubled.
std::string quote_windows_argument(const std::string& arg) {
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');
  return out + "\"";
}

}  // namespace

std::string windows_command_line(const std::string& program, const std::string& url) {
  return quote_windows_argument(program) + " " + quote_windows_argument(url);
}

std::string find_on_path(const std::string& name, const std::string& search_path) {
  if (name.empty() || name.find('/') != std::string::npos) return {};
  size_t start = 0;
  while (start <= search_path.size()) {
    size_t end = search_path.find(kPathSeparator, start);
    if (end == std::string::npos) end = search_path.size();
    std::string dir = search_path.substr(start, end - start);
    start = end + 1;
    if (dir.empty()) continue;  // no lookup in the current folder
    fs::path candidate = fs::path(dir) / name;
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) continue;
#ifndef _WIN32
    if (access(candidate.c_str(), X_OK) != 0) continue;
#endif
    return candidate.string();
  }
  return {};
}

std::string choose_browser_program(const std::string& browser, bool windows,
                                   const std::function<bool(const std::string&)>& available) {
  const auto& table = windows ? browsers : linux_cmds;
  auto entry = table.find(browser);
  if (entry == table.end()) return {};
  for (const std::string& candidate : entry->second)
    if (available(candidate)) return candidate;
  return {};
}

void launch_browser(const std::string& url, const std::string& browser) {
  try {
    if (browser == "default") {
      open_default_browser(url);
      return;
    }
#ifdef _WIN32
    std::string program = choose_browser_program(browser, kWindows, [](const std::string& path) {
      std::error_code ec;
      return fs::exists(widen(path), ec);
    });
    if (program.empty()) {
      open_default_browser(url);
      return;
    }
    start_program(program, url);
#else
    const std::string path_list = search_path();
    std::string name = choose_browser_program(browser, kWindows, [&](const std::string& command) {
      return !find_on_path(command, path_list).empty();
    });
    if (name.empty()) {
      open_default_browser(url);
      return;
    }
    start_program(find_on_path(name, path_list), name, url);
#endif
  } catch (const std::exception& e) {
    print_line(std::string("Browser launch failed: ") + e.what());
    try {
      open_default_browser(url);
    } catch (const std::exception& last) {
      // The last attempt: the program carries on without a browser.
      std::fprintf(stderr, "Default browser failed too: %s\n", last.what());
    }
  }
}

void open_browser(int port, const std::string& browser) {
  std::this_thread::sleep_for(kBrowserDelay);
  launch_browser("http://127.0.0.1:" + std::to_string(port), browser);
}

}  // namespace layova
