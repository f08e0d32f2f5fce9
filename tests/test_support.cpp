#include "test_support.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;

namespace testing_support {

std::string corpus_path(const std::string& name) {
  return std::string(LAYOVA_SHARED_DIR) + "/corpus/psd-tools/" + name;
}

std::vector<uint8_t> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<uint8_t> base64_decode(const std::string& text) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    if (c == '=') break;
    size_t v = kAlphabet.find(c);
    if (v == std::string::npos) throw std::runtime_error(std::string("not Base64: ") + c);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>(acc >> bits));
    }
  }
  return out;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path);
}

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "layova-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Make everything removable again (tests may take write bits away).
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  }
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    throw std::runtime_error("bind failed");
  }
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

int connect_to(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool send_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

static bool port_open(int port) {
  if (port <= 0 || port > 65535) return false;
  int fd = connect_to(port);
  if (fd < 0) return false;
  close(fd);
  return true;
}

ServerProcess::ServerProcess(const std::string& base_dir, const std::string& config, ServerOptions options)
    : base_dir_(base_dir) {
  fs::copy_file(LAYOVA_BINARY, base_dir_ + "/layova", fs::copy_options::overwrite_existing);
  fs::permissions(base_dir_ + "/layova", fs::perms(0755));
  // A fake browser opener first on PATH, so no test ever starts a real browser. Open
  // to everyone, so it also serves a program running as "nobody".
  fs::create_directories(base_dir_ + "/fakebin");
  fs::permissions(base_dir_ + "/fakebin", fs::perms::all);
  for (const char* cmd : {"xdg-open", "open"}) {
    std::string p = base_dir_ + "/fakebin/" + cmd;
    write_file(p, "#!/bin/sh\necho \"$0 $*\" >> \"$(dirname \"$0\")/opened.txt\"\n");
    fs::permissions(p, fs::perms(0755));
  }
  const std::string config_file = base_dir_ + "/config.conf";
  if (!config.empty()) {
    write_file(config_file, config);
  } else if (options.write_config && !fs::exists(config_file)) {
    write_file(config_file, "LayovaPort=" + std::to_string(free_port()) + "\n");
  }

  // The output file is made now, while the folder can still be written.
  write_file(base_dir_ + "/stdout.txt", "");
  if (options.unprivileged || options.read_only_base) {
    fs::permissions(base_dir_ + "/stdout.txt", fs::perms(0666));
    fs::permissions(base_dir_, options.read_only_base ? fs::perms(0555) : fs::perms(0755));
  }

  pid_ = fork();
  if (pid_ == 0) {
    std::string path = base_dir_ + "/fakebin:" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    std::string out = base_dir_ + "/stdout.txt";
    FILE* f = freopen(out.c_str(), "w", stdout);
    (void)f;
    setvbuf(stdout, nullptr, _IONBF, 0);
    if (options.unprivileged && geteuid() == 0) {
      const passwd* nobody = getpwnam("nobody");
      uid_t uid = nobody ? nobody->pw_uid : 65534;
      gid_t gid = nobody ? nobody->pw_gid : 65534;
      if (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0) _exit(126);
    }
    std::string exe = base_dir_ + "/layova";
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  // The start line names the port, whatever the settings say.
  const std::string start = "Starting Layova at http://127.0.0.1:";
  if (wait_output(start, 5000)) {
    std::string text = output();
    port_ = std::atoi(text.c_str() + text.find(start) + start.size());
  }
  // A port that is no TCP port never opens; nothing to wait for then.
  for (int i = 0; i < 200 && port_ > 0 && port_ <= 65535 && !port_open(port_); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !exited_) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
}

std::string ServerProcess::output() const {
  std::ifstream in(base_dir_ + "/stdout.txt");
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool ServerProcess::wait_output(const std::string& text, int timeout_ms) const {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (output().find(text) == std::string::npos) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

int ServerProcess::wait_exit(int timeout_ms) {
  if (exited_) return -1;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      exited_ = true;
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return -1;
}

std::string read_until_closed(int fd, int timeout_seconds) {
  timeval timeout{timeout_seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string data;
  char buffer[65536];
  for (ssize_t n; (n = recv(fd, buffer, sizeof buffer, 0)) > 0;) data.append(buffer, static_cast<size_t>(n));
  return data;
}

HttpReply raw_request(int port, const std::string& method, const std::string& target,
                      const std::vector<std::string>& header_lines, const std::string& body) {
  HttpReply reply;
  int fd = connect_to(port);
  if (fd < 0) return reply;
  std::string request = method + " " + target + " HTTP/1.1\r\nConnection: close\r\n";
  bool has_host = false;
  for (const auto& line : header_lines) {
    request += line + "\r\n";
    has_host = has_host || strncasecmp(line.c_str(), "Host:", 5) == 0;
  }
  if (!has_host) request += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  if (!body.empty()) request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  request += "\r\n";
  request += body;
  send_all(fd, request.data(), request.size());
  std::string data = read_until_closed(fd);
  close(fd);

  size_t head_end = data.find("\r\n\r\n");
  if (data.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) return reply;
  reply.status = std::atoi(data.c_str() + 9);
  size_t line = data.find("\r\n") + 2;
  while (line < head_end) {
    size_t next = data.find("\r\n", line);
    std::string h = data.substr(line, next - line);
    size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      size_t value = h.find_first_not_of(' ', colon + 1);
      reply.headers[name] = value == std::string::npos ? "" : h.substr(value);
    }
    line = next + 2;
  }
  reply.body = data.substr(head_end + 4);
  return reply;
}

std::string multipart_body(const std::string& field, const std::string& filename, const std::string& content,
                           std::vector<std::string>& header_lines) {
  const std::string boundary = "----layova-test-boundary-7MA4YWxkTrZu0gW";
  header_lines.push_back("Content-Type: multipart/form-data; boundary=" + boundary);
  return "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + field + "\"; filename=\"" + filename +
         "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
}

std::vector<std::array<std::string, 4>> page_blend_table() {
  const std::string path = std::string(LAYOVA_SOURCE_DIR) + "/assets/js/blend-modes.js";
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::stringstream text;
  text << in.rdbuf();
  const std::string js = text.str();
  // A row: ['name', 'Label', 'key ', 'operation'] (the key may end in blanks).
  static const std::regex kRow(R"(\[\s*'([^']*)',\s*'([^']*)',\s*'([^']{4})',\s*'([^']*)'\s*\])");
  std::vector<std::array<std::string, 4>> rows;
  for (auto it = std::sregex_iterator(js.begin(), js.end(), kRow); it != std::sregex_iterator(); ++it)
    rows.push_back({(*it)[1], (*it)[2], (*it)[3], (*it)[4]});
  return rows;
}

double psnr_db(double squared_error, double samples, double exact) {
  if (samples <= 0 || squared_error <= 0) return exact;
  return 10 * std::log10(255.0 * 255.0 * samples / squared_error);
}

namespace {

// Premultiplied colour and alpha at a canvas pixel; transparent outside the image.
void premultiplied_at(const PlacedRgba& img, int x, int y, double out[4]) {
  x -= img.left, y -= img.top;
  if (x < 0 || y < 0 || x >= img.width || y >= img.height) {
    out[0] = out[1] = out[2] = out[3] = 0;
    return;
  }
  const uint8_t* p = img.rgba + (static_cast<size_t>(y) * img.width + x) * 4;
  const double a = p[3] / 255.0;
  out[0] = p[0] * a, out[1] = p[1] * a, out[2] = p[2] * a, out[3] = p[3];
}

}  // namespace

double placed_psnr(const PlacedRgba& a, const PlacedRgba& b) {
  const int l = std::min(a.left, b.left), t = std::min(a.top, b.top);
  const int r = std::max(a.left + a.width, b.left + b.width), bt = std::max(a.top + a.height, b.top + b.height);
  double se = 0, n = 0;
  for (int y = t; y < bt; ++y)
    for (int x = l; x < r; ++x) {
      double pa[4], pb[4];
      premultiplied_at(a, x, y, pa);
      premultiplied_at(b, x, y, pb);
      for (int c = 0; c < 4; ++c) se += (pa[c] - pb[c]) * (pa[c] - pb[c]);
      n += 4;
    }
  return psnr_db(se, n, 99);
}

}  // namespace testing_support
