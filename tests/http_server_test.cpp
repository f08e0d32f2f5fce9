// The program's HTTP server reads each connection through its own buffer: requests
// that arrive together on one connection are all answered, and connections kept
// alive between requests do not hold up stopping the server.
#include "app/http_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include "app/app.h"
#include "app/routes.h"
#include "test_support.h"

namespace {

class HttpServerTest : public testing::Test {
 protected:
  void SetUp() override {
    layova::AppSettings settings;
    settings.BASE_DIR = dir_.path();
    layova::build_routes(server_, settings);
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  void TearDown() override {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  std::string get(const std::string& target, bool close) const {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\n" +
           (close ? "Connection: close\r\n" : "") + "\r\n";
  }

  testing_support::TempDir dir_;
  layova::HttpServer server_;
  std::thread thread_;
  int port_ = 0;
};

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

TEST_F(HttpServerTest, RequestsSentTogetherOnOneConnectionAreAllAnswered) {
  // The second and third requests arrive in the same read as the first: the bytes read
  // ahead must serve them, not be dropped with the first request's reading.
  std::string requests = get("/get_fonts", false) + get("/no-such-path", false) + get("/get_fonts", true);
  int fd = testing_support::connect_to(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(testing_support::send_all(fd, requests.data(), requests.size()));
  std::string replies = testing_support::read_until_closed(fd, 20);
  close(fd);
  EXPECT_EQ(count(replies, "HTTP/1.1 200"), 2u) << replies.substr(0, 400);
  EXPECT_EQ(count(replies, "HTTP/1.1 404"), 1u) << replies.substr(0, 400);
  EXPECT_LT(replies.find("HTTP/1.1 200"), replies.find("HTTP/1.1 404"));
}

TEST_F(HttpServerTest, AnIdleKeptAliveConnectionDoesNotHoldUpStopping) {
  int fd = testing_support::connect_to(port_);
  ASSERT_GE(fd, 0);
  std::string request = get("/get_fonts", false);
  ASSERT_TRUE(testing_support::send_all(fd, request.data(), request.size()));
  // The reply, read to its known length; the connection stays open and idle after it.
  std::string reply;
  char buffer[65536];
  size_t head_end = std::string::npos;
  size_t length = 0;
  while (head_end == std::string::npos || reply.size() < head_end + 4 + length) {
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    ASSERT_GT(n, 0) << reply;
    reply.append(buffer, static_cast<size_t>(n));
    if (head_end == std::string::npos && (head_end = reply.find("\r\n\r\n")) != std::string::npos) {
      size_t at = reply.find("Content-Length: ");
      ASSERT_LT(at, head_end) << reply;
      length = std::stoul(reply.substr(at + 16));
    }
  }
  ASSERT_EQ(reply.compare(0, 12, "HTTP/1.1 200"), 0) << reply.substr(0, 200);

  // The connection may stay idle for 5 s; stopping checks it far more often.
  auto start = std::chrono::steady_clock::now();
  server_.stop();
  thread_.join();
  double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_LT(took, 2.5);
  EXPECT_EQ(recv(fd, buffer, sizeof buffer, 0), 0) << "the server closed the connection";
  close(fd);
}

}  // namespace
