// The program's HTTP server: the HTTP library's server with its own socket reading.
//
// The library reads a request body 4 KB at a time, each read behind a poll: a 170 MB
// upload cost about 80,000 system calls and a quarter of a second of one core before
// the import could start. Here each connection reads through a buffer of
// kSocketBufferBytes, and waits (poll, within the server's timeouts) only when the
// socket has nothing to give. Requests, routes and replies are the library's own.
#pragma once

#include <cstddef>

#include <httplib.h>

namespace layova {

// What one connection reads from its socket at a time.
inline constexpr size_t kSocketBufferBytes = size_t{256} << 10;

class HttpServer : public httplib::Server {
#ifndef _WIN32
 private:
  // Serves one connection: its requests in turn while it is kept alive, then closes it.
  bool process_and_close_socket(socket_t sock) override;
#endif
};

}  // namespace layova
