// layova-route-bench: times "/parse" end to end against the real program, the way the
// page uses it: the file streamed up as a multipart form, the reply read to its last
// byte. Prints figures; checks every reply.
//
//   layova-route-bench [--program PATH] [--path ROUTE] [--repeat N] [--concurrent K] FILE
//
// --path ROUTE   with --repeat, the route the file is posted to: "/parse" (default) or
//                "/parse_binary".
// The program (default: `layova` beside this binary) is copied into a fresh base folder
// under /tmp and started there on a free port; its spool files go there.
// --repeat N     N uploads one after another (after one warm-up upload when N > 1);
//                prints each time and the median.
// --concurrent K K uploads at once, while the page's static file, "/" and "/get_fonts"
//                are asked for every 20 ms; prints the slowest of those answers. Each
//                reply must hold the same layers as a reference upload made alone first.
// --repeat also prints the server's CPU time per upload (all its threads), a figure
// that other programs on the machine disturb less than the wall time.
// Both print the server's peak resident memory (VmHWM) and end with a line
//   route_ms=<median or wall time> peak_rss_mb=<int> replies_ok=<0|1> [probe_max_ms=<float>]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "test_support.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using testing_support::connect_to;
using testing_support::free_port;
using testing_support::send_all;

namespace {

const char kBoundary[] = "layova-route-bench-boundary-5pq1";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// A reply as received: the whole response text, the body starting at `body_at`.
struct Reply {
  int status = 0;
  std::string data;
  size_t body_at = 0;
  std::string_view body() const { return std::string_view(data).substr(body_at); }
};

// Sends one request (the body read from `file` in pieces when given) and reads the
// whole reply into `reply`, whose text buffer is reused: a 100 MB reply read into
// fresh memory costs the client more page faults than the server takes to send it,
// and that is no part of the route. The connection is closed after it.
void request(Reply& reply, int port, const std::string& method, const std::string& target,
             const std::string& file = "", const std::string& filename = "") {
  reply.status = 0;
  reply.data.clear();
  reply.body_at = 0;
  int fd = connect_to(port);
  if (fd < 0) return;
  std::string head = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nConnection: close\r\n";
  std::string part_head, tail;
  uintmax_t file_size = 0;
  if (!file.empty()) {
    file_size = fs::file_size(file);
    part_head = std::string("--") + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                filename + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
    tail = std::string("\r\n--") + kBoundary + "--\r\n";
    head += std::string("Content-Type: multipart/form-data; boundary=") + kBoundary + "\r\nContent-Length: " +
            std::to_string(part_head.size() + file_size + tail.size()) + "\r\n";
  }
  head += "\r\n";
  bool sent = send_all(fd, head.data(), head.size());
  if (!file.empty() && sent) {
    sent = send_all(fd, part_head.data(), part_head.size());
    std::ifstream in(file, std::ios::binary);
    std::vector<char> buffer(1 << 20);
    while (sent && in) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      sent = send_all(fd, buffer.data(), static_cast<size_t>(in.gcount()));
    }
    sent = sent && send_all(fd, tail.data(), tail.size());
  }
  std::string& data = reply.data;
  std::vector<char> buffer(1 << 20);
  for (ssize_t n; (n = recv(fd, buffer.data(), buffer.size(), 0)) > 0;) data.append(buffer.data(), static_cast<size_t>(n));
  close(fd);
  size_t head_end = data.find("\r\n\r\n");
  if (data.compare(0, 9, "HTTP/1.1 ") != 0 || head_end == std::string::npos) return;
  reply.status = std::atoi(data.c_str() + 9);
  reply.body_at = head_end + 4;
}

Reply request(int port, const std::string& method, const std::string& target, const std::string& file = "",
              const std::string& filename = "") {
  Reply reply;
  request(reply, port, method, target, file, filename);
  return reply;
}

long vm_hwm_mb(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6)) / 1024;
  return -1;
}

// What must be equal between two replies of the same document: the whole text but
// the layer ids, which carry the time. Empty when the reply is no success.
std::string reply_signature(std::string_view body) {
  if (body.compare(0, 15, "{\"success\":true") != 0) return "";
  std::string out;
  out.reserve(body.size());
  size_t at = 0;
  for (size_t id; (id = body.find("\"id\":\"", at)) != std::string::npos;) {
    size_t end = body.find('"', id + 6);
    if (end == std::string::npos) break;
    out.append(body, at, id - at);
    at = end + 1;
  }
  out.append(body, at, std::string::npos);
  return out;
}

// CPU time the process has used so far, user and system, in ms: unlike the wall time,
// it does not grow when other programs share the cores.
double cpu_ms(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t at = text.rfind(')');
  if (at == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(at + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Fields 14 and 15 of the whole line: utime and stime, in clock ticks.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

class Program {
 public:
  explicit Program(const std::string& binary) {
    std::string tmpl = (fs::temp_directory_path() / "layova-route-bench-XXXXXX").string();
    if (!mkdtemp(tmpl.data())) throw std::runtime_error("cannot create a folder under /tmp");
    dir_ = tmpl;
    fs::copy_file(binary, dir_ + "/layova");
    port_ = free_port();
    std::ofstream(dir_ + "/config.conf") << "LayovaPort=" << port_ << "\nBrowser=none-such\n";
    fs::create_directories(dir_ + "/fakebin");
    std::ofstream(dir_ + "/fakebin/xdg-open") << "#!/bin/sh\nexit 0\n";
    fs::permissions(dir_ + "/fakebin/xdg-open", fs::perms::owner_all);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      std::string path = dir_ + "/fakebin:" + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
      setenv("PATH", path.c_str(), 1);
      if (!freopen("/dev/null", "w", stdout)) _exit(127);
      execl((dir_ + "/layova").c_str(), "layova", nullptr);
      _exit(127);
    }
    for (int i = 0; i < 200; ++i) {
      int fd = connect_to(port_);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("the program did not start listening");
  }
  ~Program() {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  int port() const { return port_; }
  int pid() const { return pid_; }

 private:
  std::string dir_;
  int port_ = 0;
  int pid_ = -1;
};

int usage() {
  std::fprintf(stderr, "usage: layova-route-bench [--program PATH] [--path ROUTE] [--repeat N] [--concurrent K] FILE\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string program = (fs::canonical("/proc/self/exe").parent_path() / "layova").string();
  std::string file, route = "/parse";
  int repeat = 1, concurrent = 0;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--program" && i + 1 < argc) {
      program = argv[++i];
    } else if (arg == "--path" && i + 1 < argc) {
      route = argv[++i];
    } else if (arg == "--repeat" && i + 1 < argc) {
      repeat = std::atoi(argv[++i]);
    } else if (arg == "--concurrent" && i + 1 < argc) {
      concurrent = std::atoi(argv[++i]);
    } else if (!arg.empty() && arg[0] != '-' && file.empty()) {
      file = arg;
    } else {
      return usage();
    }
  }
  if (file.empty() || repeat < 1 || concurrent < 0 || (route != "/parse" && route != "/parse_binary")) return usage();
  // A binary reply opens with its magic instead of the JSON's success member.
  const std::string success_opening = route == "/parse" ? "{\"success\":true" : "LAYOVAB1";
  const std::string filename = fs::path(file).filename().string();

  Program server(program);
  std::printf("file %s, %ju bytes; program %s on port %d\n", file.c_str(), fs::file_size(file), program.c_str(),
              server.port());

  if (concurrent == 0) {
    std::vector<double> runs, cpu;
    bool ok = true;
    size_t bytes = 0;
    Reply r;
    for (int run = repeat > 1 ? -1 : 0; run < repeat; ++run) {
      double cpu_before = cpu_ms(server.pid());
      auto start = Clock::now();
      request(r, server.port(), "POST", route, file, filename);
      double ms = ms_since(start);
      ok = ok && r.status == 200 && r.body().substr(0, success_opening.size()) == success_opening;
      bytes = r.body().size();
      if (run >= 0) {
        runs.push_back(ms);
        cpu.push_back(cpu_ms(server.pid()) - cpu_before);
      }
    }
    std::vector<double> sorted = runs;
    std::sort(sorted.begin(), sorted.end());
    double median = sorted.size() % 2 ? sorted[sorted.size() / 2]
                                      : (sorted[sorted.size() / 2 - 1] + sorted[sorted.size() / 2]) / 2;
    std::printf("runs (ms):");
    for (double ms : runs) std::printf(" %.1f", ms);
    std::printf("\nserver CPU per run (ms, all threads):");
    for (double ms : cpu) std::printf(" %.1f", ms);
    std::printf("\nreply %zu bytes\nroute_ms=%.1f peak_rss_mb=%ld replies_ok=%d\n", bytes, median,
                vm_hwm_mb(server.pid()), ok ? 1 : 0);
    return ok ? 0 : 1;
  }

  // The reference: one upload alone.
  Reply reference = request(server.port(), "POST", "/parse", file, filename);
  const std::string want = reply_signature(reference.body());
  if (reference.status != 200 || want.empty()) {
    std::printf("the reference upload failed: status %d\n", reference.status);
    return 1;
  }
  long alone_rss = vm_hwm_mb(server.pid());

  std::atomic<bool> done{false};
  std::mutex probe_mutex;
  double probe_max = 0;
  int probes = 0, probe_failures = 0;
  std::thread prober([&] {
    const char* targets[] = {"/", "/assets/js/main.js", "/get_fonts"};
    for (int i = 0; !done; ++i) {
      auto start = Clock::now();
      Reply r = request(server.port(), "GET", targets[i % 3]);
      double ms = ms_since(start);
      {
        std::lock_guard<std::mutex> lock(probe_mutex);
        probe_max = std::max(probe_max, ms);
        ++probes;
        if (r.status != 200) ++probe_failures;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });

  std::vector<std::thread> uploads;
  std::vector<double> times(static_cast<size_t>(concurrent));
  std::vector<int> correct(static_cast<size_t>(concurrent), 0);
  std::vector<std::string> outcome(static_cast<size_t>(concurrent));
  auto start = Clock::now();
  for (int k = 0; k < concurrent; ++k) {
    uploads.emplace_back([&, k] {
      auto t0 = Clock::now();
      Reply r = request(server.port(), "POST", "/parse", file, filename);
      times[k] = ms_since(t0);
      correct[k] = r.status == 200 && reply_signature(r.body()) == want;
      outcome[k] = std::to_string(r.status) + "/" + std::to_string(r.body().size()) + (correct[k] ? "" : " WRONG");
    });
  }
  for (auto& t : uploads) t.join();
  double wall = ms_since(start);
  done = true;
  prober.join();

  bool ok = std::all_of(correct.begin(), correct.end(), [](int c) { return c == 1; }) && probe_failures == 0;
  std::printf("alone: reply %zu bytes, peak %ld MB\n", reference.body().size(), alone_rss);
  std::printf("%d at once (ms):", concurrent);
  for (double t : times) std::printf(" %.1f", t);
  std::printf("\nreplies (status/bytes):");
  for (const auto& o : outcome) std::printf(" %s", o.c_str());
  std::printf("\nprobes %d, failed %d, slowest %.1f ms\n", probes, probe_failures, probe_max);
  std::printf("route_ms=%.1f peak_rss_mb=%ld replies_ok=%d probe_max_ms=%.1f\n", wall, vm_hwm_mb(server.pid()),
              ok ? 1 : 0, probe_max);
  return ok ? 0 : 1;
}
