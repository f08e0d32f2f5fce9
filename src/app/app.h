// Program-wide set-up: folders, settings and flags, fixed once by setup() on the
// main thread before any other thread starts, and handed to whatever needs them.
#pragma once

#include <string>

namespace layova {

// The program's version, handed to the page template. The one place it is written.
inline constexpr char kVersion[] = "1.0.1";

// What set-up fixed. The members keep the names the program's behaviour is described
// with; nothing reads them from a global.
struct AppSettings {
  std::string VERSION = kVersion;
  std::string BASE_DIR;        // folder of the executable; the only writable place
  std::string RESOURCE_DIR;    // folder holding templates/ and assets/; read only
  std::string TEMPLATE_DIR;
  std::string ASSETS_DIR;
  std::string FONTS_DIR;       // BASE_DIR/Layova-Fonts
  std::string CONFIG_FILE;     // BASE_DIR/config.conf
  std::string CONFIG_EXAMPLE;  // BASE_DIR/config.example
  int ENV_PORT = 0;            // 0: the system picks a free port
  std::string ENV_BROWSER = "default";  // lower case; "default" for the default browser
  int PICTURE_SPOOL_MB = -1;            // -1: the program's own budget (app/picture_store.h)
};

// Whether text recognition is available, set by setup(). The raster import reads it
// (tests switch it); it is the one flag left global.
extern bool HAS_TESSERACT;

// Runs the whole set-up (folders, example settings file, settings). base_dir is the
// executable's folder.
AppSettings setup(const std::string& base_dir);

// ENV_PORT when set (not 0), else a port the system hands out for a probe socket.
// Throws std::runtime_error when no port can be had.
int get_free_port(int ENV_PORT);

// Body of the stop thread: sleeps one second, then sends SIGINT to this process.
void kill_server();

// The folder that holds the running executable (symbolic links resolved).
std::string executable_dir();

// The resource folder for an executable in `exe_dir`: exe_dir itself when it holds
// templates/index.html, else exe_dir/../share/layova when that does (an installed
// tree), else the build tree's folder compiled into the program.
std::string find_resource_dir(const std::string& exe_dir);

// Lowers the calling thread's scheduling priority (nice 10 on Linux, below normal on
// Windows) for work that may wait behind interactive requests. Threads it starts
// inherit it on Linux. Failure is ignored.
void lower_thread_priority();

// Writes one console line on standard output in a single write and flushes it, so
// lines of different threads never mix and a reader of a redirected stdout sees
// them at once.
void print_line(const std::string& line);

}  // namespace layova
