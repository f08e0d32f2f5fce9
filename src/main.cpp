// Layova's entry point: a command of the command line when given arguments; else
// set-up, the port, the server and browser threads, and the
// wait loop that ends the program with "Shutting down..." on an interrupt.
#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/browser.h"
#include "app/http_server.h"
#include "app/import/worker_pool.h"
#include "app/memory_policy.h"
#include "app/picture_store.h"
#include "app/routes.h"
#include "cli/cli.h"

#ifdef _WIN32
#include <csignal>
#include <atomic>
#else
#include <signal.h>
#include <time.h>
#endif

namespace {

// Runs the HTTP service on the loopback address only; returns when it cannot listen
// (the port is taken or is no TCP port), which ends the server thread and nothing else.
void start_server(httplib::Server* server, int port) {
  if (port < 0 || port > 65535 || !server->listen("127.0.0.1", port)) {
    std::fprintf(stderr, "Layova: cannot listen on 127.0.0.1:%d\n", port);
  }
}

[[noreturn]] void shut_down() {
  layova::print_line("Shutting down...");
  // The page's kept pictures are the program's own files: none outlives it.
  if (layova::PictureStore* pictures = layova::program_pictures()) pictures->close_all();
  // The daemon threads end with the process; nothing is torn down one by one.
  std::_Exit(0);
}

#ifdef _WIN32
std::atomic<bool> interrupted{false};
extern "C" void on_interrupt(int) { interrupted = true; }
#endif

}  // namespace

int main(int argc, char** argv) {
  // With arguments the program is a command of the command line; without, the editor.
  // Large pictures come from the heap and are reused (no page faults on every
  // fresh buffer), in the server as in a batch of drawings.
  layova::apply_memory_policy();
  if (argc > 1) return layova::cli::run(std::vector<std::string>(argv + 1, argv + argc));
  layova::share_pool_with_reader();
#ifdef _WIN32
  std::signal(SIGINT, on_interrupt);
#else
  // SIGINT stays blocked in every thread (they inherit this mask) and is taken only
  // by the wait loop below, through sigtimedwait: no work in a signal handler.
  // A shell may start the program with SIGINT ignored (a background job); the stop
  // request relies on it, so take the default disposition back first.
  signal(SIGINT, SIG_DFL);
  sigset_t interrupt;
  sigemptyset(&interrupt);
  sigaddset(&interrupt, SIGINT);
  sigaddset(&interrupt, SIGTERM);  // a stop asked by the system is an interrupt too
  pthread_sigmask(SIG_BLOCK, &interrupt, nullptr);
  // A browser closing its connection mid-reply must not end the program.
  signal(SIGPIPE, SIG_IGN);
#endif

  const layova::AppSettings settings = layova::setup(layova::executable_dir());
  // Lives until the process ends; its threads are never joined.
  static layova::HttpServer server;
  layova::build_routes(server, settings);

  int port = 0;
  try {
    port = layova::get_free_port(settings.ENV_PORT);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Layova cannot start: %s\n", e.what());
    return 1;
  }

  std::thread server_thread(start_server, &server, port);
  server_thread.detach();
  std::thread(layova::open_browser, port, settings.ENV_BROWSER).detach();
  layova::print_line("Starting Layova at http://127.0.0.1:" + std::to_string(port));

#ifdef _WIN32
  for (;;) {
    for (int i = 0; i < 10 && !interrupted; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (interrupted) shut_down();
  }
#else
  const timespec one_second{1, 0};
  for (;;) {
    const int taken = sigtimedwait(&interrupt, nullptr, &one_second);
    if (taken == SIGINT || taken == SIGTERM) shut_down();
  }
#endif
}
