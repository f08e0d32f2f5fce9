// Helpers shared by the tests: paths to the corpus and the built program, temporary
// folders, a running Layova process on a free port, and raw HTTP requests to it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// ../shared/corpus/psd-tools/<name>
std::string corpus_path(const std::string& name);
std::vector<uint8_t> read_file(const std::string& path);
// RFC 4648 Base64 (standard alphabet, padded); throws on a character outside it.
std::vector<uint8_t> base64_decode(const std::string& text);
void write_file(const std::string& path, const std::string& content);

// A fresh folder under /tmp, removed with its contents on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }
 private:
  std::string path_;
};

struct ServerOptions {
  // false: leave the base folder's settings files as they are; the port is then read
  // from the program's start line.
  bool write_config = true;
  // Run the program as the unprivileged user "nobody" when the tests run as root, so
  // that folder permissions bind it as they bind a user.
  bool unprivileged = false;
  // Take the write permission on the base folder away once the program is in it.
  bool read_only_base = false;
};

// The built program copied into a base folder of its own and started there; stopped
// (SIGKILL if needed) on destruction. Its standard output is collected in
// base_dir()/stdout.txt. A fake browser opener ("xdg-open", "open") comes first on its
// PATH and appends "<its path> <arguments>" lines to base_dir()/fakebin/opened.txt.
class ServerProcess {
 public:
  // base_dir: folder to run in (a TempDir); the program is copied in as "layova".
  // When config is not empty it is written to config.conf first; when it is empty and
  // options.write_config holds, config.conf names a free port unless one exists.
  explicit ServerProcess(const std::string& base_dir, const std::string& config = "", ServerOptions options = {});
  ~ServerProcess();
  int port() const { return port_; }
  int pid() const { return pid_; }
  const std::string& base_dir() const { return base_dir_; }
  std::string output() const;  // what the program printed so far
  // Waits up to timeout_ms for the output to contain `text`.
  bool wait_output(const std::string& text, int timeout_ms) const;
  // Waits up to timeout_ms for the process to end; returns its exit status or -1.
  int wait_exit(int timeout_ms);
 private:
  std::string base_dir_;
  int port_ = 0;
  int pid_ = -1;
  bool exited_ = false;
};

int free_port();
// A TCP connection to 127.0.0.1:port, or -1.
int connect_to(int port);
// Writes all of data to the socket; false once the peer stops taking it.
bool send_all(int fd, const char* data, size_t size);
// Everything the peer sends until it closes the connection, or until it has been
// silent for `timeout_seconds`.
std::string read_until_closed(int fd, int timeout_seconds = 60);

// A reply as it came over the socket.
struct HttpReply {
  int status = 0;                               // 0: no reply
  std::map<std::string, std::string> headers;   // names lower-cased
  std::string body;
  std::string header(const std::string& lower_name) const {
    auto it = headers.find(lower_name);
    return it == headers.end() ? "" : it->second;
  }
};

// Sends `method target` (the target exactly as given, no encoding or normalising)
// with the extra header lines and body to 127.0.0.1:port and reads the whole reply.
// The Host header names 127.0.0.1 and the port, as a browser's does, unless
// header_lines hold a Host line of their own.
HttpReply raw_request(int port, const std::string& method, const std::string& target,
                      const std::vector<std::string>& header_lines = {}, const std::string& body = "");

// A multipart/form-data body with one file part; the Content-Type header line for it
// goes into header_lines.
std::string multipart_body(const std::string& field, const std::string& filename, const std::string& content,
                           std::vector<std::string>& header_lines);

// The page's blend-mode table (assets/js/blend-modes.js) as its text has it: one row
// per mode, {name, label, PSD key, canvas operation}, in order. Throws when the file
// cannot be read.
std::vector<std::array<std::string, 4>> page_blend_table();

// PSNR in dB of 8-bit samples whose squared differences add up to squared_error over
// `samples` samples; `exact` when they do not differ at all (or there are none).
double psnr_db(double squared_error, double samples, double exact);

// An RGBA image (unpremultiplied, 8 bits) placed with its top-left corner at
// (left, top) of a canvas.
struct PlacedRgba {
  int left = 0, top = 0, width = 0, height = 0;
  const uint8_t* rgba = nullptr;
};
// PSNR in dB over the union of the two rectangles, on premultiplied colour plus
// alpha, so transparent pixels compare equal whatever colour they store and a pixel
// one image lacks counts as transparent; 99 when they are equal.
double placed_psnr(const PlacedRgba& a, const PlacedRgba& b);

}  // namespace testing_support
