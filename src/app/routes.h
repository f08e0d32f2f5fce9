// The HTTP routes of the program, as one table: each route is one entry (its path,
// its method, whether only this server's own page may use it, whether it reads an
// upload itself, its handler), and the routing, 404 and 405 with the Allow list, HEAD
// on GET routes, CORS preflights, the Host check and the Origin check all come from
// that table. The work is done by the services beside it (static files, font store,
// text rendering, import queue, project file). Every reply allows any origin (CORS).
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include <httplib.h>

#include "app/app.h"
#include "app/upload.h"

namespace layova {

// Requests served at the same time; more wait in the server's queue. A connection
// holds its thread while the browser keeps it open (up to 5 s idle), and uploads hold
// theirs while they arrive or wait for an import slot: enough threads that the page's
// small requests are never queued behind them.
inline constexpr size_t kRequestThreads = 32;
// How long a connection may stall. Reading: a client that stops sending mid-upload
// (its spool file is removed then). Writing: a client that stops taking a reply of a
// hundred megabytes, as a busy machine's browser can for a few seconds.
inline constexpr int kReadTimeoutSeconds = 30;
inline constexpr int kWriteTimeoutSeconds = 60;

struct Route {
  enum class Method { kGet, kPost };
  // The path, or a regular expression over it ("/assets/(.+)", the handler reading the
  // group from req.matches): the same text routes the request and finds its entry.
  std::string path;
  Method method = Method::kGet;
  // Writes to disk or ends the program: only this server's own page (or a caller that
  // sends no Origin) may use it.
  bool same_origin = false;
  // Reads a multipart upload itself, as raw bytes (app/multipart.h).
  bool upload = false;
  // A GET route, or a POST route that takes no body.
  httplib::Server::Handler handle = nullptr;
  // A POST route that reads its body as it arrives.
  httplib::Server::HandlerWithContentReader read = nullptr;
};

// The Allow list of a route: "GET, HEAD, OPTIONS" or "POST, OPTIONS".
const char* allowed_methods(const Route& route);

// Every route of the program, each once, over `settings` (folders, version); `limits`
// bound "/parse" (the program's own limits by default; tests take smaller ones).
std::vector<Route> route_table(const AppSettings& settings, const UploadLimits& limits = {});

// Registers the table on `server` (call once per server) with the checks it drives,
// the server's limits and its error and exception handlers.
void build_routes(httplib::Server& server, const AppSettings& settings, const UploadLimits& limits = {});

// Whether a request's Host header names this server: "127.0.0.1" or "localhost" (any
// case) with the port the request came in on. Anything else is refused (403): a page
// of another site whose name was re-pointed at 127.0.0.1 (DNS rebinding) still sends
// its own name as Host.
bool host_allowed(const std::string& host, int port);

// Whether a request's Origin header lets it use a route that writes to disk or ends
// the program: no Origin (a command-line caller), or this server's own page at
// http://127.0.0.1:{port} or http://localhost:{port}.
bool origin_allowed(const std::string& origin, int port);

}  // namespace layova
