#include "app/http_server.h"

#ifndef _WIN32

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

namespace layova {
namespace {

int to_ms(time_t sec, time_t usec) {
  long long ms = static_cast<long long>(sec) * 1000 + static_cast<long long>(usec) / 1000;
  return static_cast<int>(std::clamp<long long>(ms, 0, 24LL * 3600 * 1000));
}

// Waits until the socket can be read (POLLIN) or written (POLLOUT); false after
// `timeout_ms` or on an error. A hang-up counts as readable: the read that follows
// sees the end.
bool wait_for(int sock, short events, int timeout_ms) {
  pollfd p{sock, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

void address_of(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  int got = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                 : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (got != 0) return;
  char host[NI_MAXHOST];
  char service[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof(host), service, sizeof(service),
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(service);
}

// One connection's socket, read through a buffer. Reads and writes never block in the
// kernel: a socket with nothing to give (or no room) is waited on within the timeout,
// and a read or write that times out fails, as the library's own stream does.
class BufferedSocketStream final : public httplib::Stream {
 public:
  BufferedSocketStream(int sock, int read_timeout_ms, int write_timeout_ms)
      : sock_(sock), read_timeout_ms_(read_timeout_ms), write_timeout_ms_(write_timeout_ms), buffer_(kSocketBufferBytes) {}

  bool has_buffered() const { return begin_ < end_; }

  bool is_readable() const override { return has_buffered() || wait_for(sock_, POLLIN, read_timeout_ms_); }
  bool is_writable() const override { return wait_for(sock_, POLLOUT, write_timeout_ms_); }

  ssize_t read(char* ptr, size_t size) override {
    if (!has_buffered() && !fill()) return -1;
    if (!has_buffered()) return 0;  // the peer closed the connection
    size_t n = std::min(size, end_ - begin_);
    std::memcpy(ptr, buffer_.data() + begin_, n);
    begin_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    for (;;) {
      ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for(sock_, POLLOUT, write_timeout_ms_)) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { address_of(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  // Reads what the socket holds into the empty buffer, waiting for it within the read
  // timeout. False on a timeout or an error; true with nothing read at the end.
  bool fill() {
    begin_ = end_ = 0;
    for (;;) {
      ssize_t n = ::recv(sock_, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
      if (n >= 0) {
        end_ = static_cast<size_t>(n);
        return true;
      }
      if (errno == EINTR) continue;
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !wait_for(sock_, POLLIN, read_timeout_ms_)) return false;
    }
  }

  int sock_;
  int read_timeout_ms_;
  int write_timeout_ms_;
  std::vector<char> buffer_;
  size_t begin_ = 0;
  size_t end_ = 0;
};

// How often an idle kept-alive connection checks that the server still runs, so that
// stopping the server does not wait out every idle connection's keep-alive time.
constexpr int kIdleCheckMs = 100;

}  // namespace

bool HttpServer::process_and_close_socket(socket_t sock) {
  BufferedSocketStream stream(sock, to_ms(read_timeout_sec_, read_timeout_usec_),
                              to_ms(write_timeout_sec_, write_timeout_usec_));
  const std::function<void(httplib::Request&)> no_setup;
  bool ok = false;
  for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
    // The next request: bytes already read count; otherwise wait for some, up to the
    // keep-alive time.
    bool ready = stream.has_buffered();
    for (auto start = std::chrono::steady_clock::now(); !ready && svr_sock_ != INVALID_SOCKET;) {
      auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      long long left_ms = static_cast<long long>(keep_alive_timeout_sec_) * 1000 - waited.count();
      if (left_ms <= 0) break;
      ready = wait_for(sock, POLLIN, static_cast<int>(std::min<long long>(left_ms, kIdleCheckMs)));
    }
    if (!ready) break;
    bool closed = false;
    ok = process_request(stream, left == 1, closed, no_setup);
    if (!ok || closed) break;
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace layova

#endif  // _WIN32
