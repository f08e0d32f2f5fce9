#include "app/app.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "app/import/ocr.h"
#include "app/settings.h"

#ifdef _WIN32
#include <winsock2.h>
#include <windows.h>
#include <csignal>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif
#ifdef __APPLE__
#include <mach-o/dyld.h>
#endif

namespace fs = std::filesystem;

namespace layova {

bool HAS_TESSERACT = false;

namespace {

constexpr char kFontsFolderName[] = "Layova-Fonts";
constexpr auto kStopDelay = std::chrono::seconds(1);
// Nice value of background work (imports): below the request threads, never idle.
constexpr int kBackgroundNice = 10;

// "Exists" in set-up means an entry of any kind, a dangling symbolic link included.
bool entry_exists(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

bool holds_page(const fs::path& dir) {
  std::error_code ec;
  return fs::is_regular_file(dir / "templates" / "index.html", ec);
}

}  // namespace

std::string executable_dir() {
  std::error_code ec;
#if defined(_WIN32)
  std::wstring buffer(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
  if (n > 0 && n < buffer.size()) {
    buffer.resize(n);
    return fs::path(buffer).parent_path().string();
  }
#elif defined(__APPLE__)
  uint32_t size = 0;
  _NSGetExecutablePath(nullptr, &size);
  std::string buffer(size, '\0');
  if (_NSGetExecutablePath(buffer.data(), &size) == 0) {
    fs::path exe = fs::canonical(buffer.c_str(), ec);
    if (!ec) return exe.parent_path().string();
  }
#else
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) return exe.parent_path().string();
#endif
  return fs::current_path(ec).string();
}

std::string find_resource_dir(const std::string& exe_dir) {
  fs::path beside(exe_dir);
  if (holds_page(beside)) return beside.string();
  fs::path installed = (beside / ".." / "share" / "layova").lexically_normal();
  if (holds_page(installed)) return installed.string();
#ifdef LAYOVA_BUILD_RESOURCE_DIR
  return LAYOVA_BUILD_RESOURCE_DIR;
#else
  return beside.string();
#endif
}

AppSettings setup(const std::string& base_dir) {
  HAS_TESSERACT = ocr::ocr_available();
  AppSettings s;

  s.BASE_DIR = base_dir;
  s.RESOURCE_DIR = find_resource_dir(base_dir);
  s.TEMPLATE_DIR = (fs::path(s.RESOURCE_DIR) / "templates").string();
  s.ASSETS_DIR = (fs::path(s.RESOURCE_DIR) / "assets").string();

  // A fonts folder that cannot be made is no failure: the catalogue just lists no
  // custom fonts.
  s.FONTS_DIR = (fs::path(s.BASE_DIR) / kFontsFolderName).string();
  if (!entry_exists(s.FONTS_DIR)) {
    std::error_code ec;
    fs::create_directories(s.FONTS_DIR, ec);
  }

  s.CONFIG_FILE = (fs::path(s.BASE_DIR) / "config.conf").string();
  s.CONFIG_EXAMPLE = (fs::path(s.BASE_DIR) / "config.example").string();
  // The example shows the user both keys; it is only written while neither file is
  // there, and a failure to write it is ignored.
  if (!entry_exists(s.CONFIG_FILE) && !entry_exists(s.CONFIG_EXAMPLE)) {
    std::ofstream out(s.CONFIG_EXAMPLE, std::ios::binary);
    out << example_settings_text();
  }

  Settings file;
  if (entry_exists(s.CONFIG_FILE)) file = read_settings_file(s.CONFIG_FILE);
  s.ENV_PORT = file.port;
  s.ENV_BROWSER = file.browser;
  s.PICTURE_SPOOL_MB = file.picture_spool_mb;
  return s;
}

int get_free_port(int ENV_PORT) {
  if (ENV_PORT != 0) return ENV_PORT;
#ifdef _WIN32
  WSADATA wsa;
  WSAStartup(MAKEWORD(2, 2), &wsa);
  using Socket = SOCKET;
  const Socket kBad = INVALID_SOCKET;
  auto close_socket = [](Socket s) { closesocket(s); };
  using Length = int;
#else
  using Socket = int;
  const Socket kBad = -1;
  auto close_socket = [](Socket s) { close(s); };
  using Length = socklen_t;
#endif
  Socket fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd == kBad) throw std::runtime_error("cannot open a socket to find a free port: " + std::system_category().message(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  Length len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int err = errno;
    close_socket(fd);
    throw std::runtime_error("cannot bind a socket to find a free port: " + std::system_category().message(err));
  }
  close_socket(fd);
  return ntohs(addr.sin_port);
}

void kill_server() {
  std::this_thread::sleep_for(kStopDelay);
#ifdef _WIN32
  std::raise(SIGINT);
#else
  kill(getpid(), SIGINT);
#endif
}

void lower_thread_priority() {
#if defined(_WIN32)
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#elif defined(__linux__)
  // On Linux the nice value belongs to the thread named by its id.
  setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), kBackgroundNice);
#endif
}

void print_line(const std::string& line) {
  std::string text = line + "\n";
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

}  // namespace layova
