// A board behind a real serial device server, for the network ports of the
// tool (-c rfc2217://HOST:PORT and -c tcp://HOST:PORT): boardsim serves its
// pseudo-terminal in this process, and a server program on 127.0.0.1 shares
// that pseudo-terminal out, as a device server in a rack shares its serial
// ports:
//
//   ser2net  one process, two ports on the same line: Telnet with RFC 2217
//            (the tool sets the line itself) and a raw TCP port (the line
//            stays as ser2net opened it, 38400 8N1);
//   sredird  an RFC 2217 server of its own, which serves one connection on
//            its standard input and output; socat listens and starts one
//            sredird per connection, as inetd would.
//
// Each server runs in a process group of its own, so stopping it also ends
// the sredird that socat started; the destructor kills and reaps it, so a
// failing test leaves no process behind.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/boardsim.h"

namespace e2e {

enum class Server {
  kSer2netRfc2217,  // ser2net, Telnet with RFC 2217: rfc2217://
  kSer2netRaw,      // ser2net, raw TCP: tcp://
  kSredird,         // sredird under socat: rfc2217://
};

inline const char* serverName(Server server) {
  switch (server) {
    case Server::kSer2netRfc2217:
      return "ser2net rfc2217";
    case Server::kSer2netRaw:
      return "ser2net raw tcp";
    case Server::kSredird:
      return "sredird rfc2217";
  }
  return "?";
}

// The path of program `name` on PATH or in the system directories that a
// user's PATH may lack (both servers install into /usr/sbin); empty when
// there is none.
inline std::string findProgram(const std::string& name) {
  std::string dirs = getenv("PATH") ? getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/local/sbin";
  std::istringstream parts(dirs);
  std::string dir;
  while (std::getline(parts, dir, ':')) {
    if (dir.empty()) continue;
    const std::string candidate = dir + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A TCP port on 127.0.0.1 that nothing listens on now: the kernel picks it.
// Another program may take it before the server does; start() then fails
// to see its listener and tries other ports.
inline int freeTcpPort() {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address = {};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof address;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), size) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) == 0) {
    port = ntohs(address.sin_port);
  }
  close(fd);
  return port;
}

// Whether some socket listens on 127.0.0.1:`port`. Read from the kernel's
// table rather than by connecting: a connection to ser2net opens the line
// and would hold the port for a moment, so the tool could find it busy.
inline bool isListening(int port) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (local == wanted && state == "0A") return true;  // 0A: TCP_LISTEN
  }
  return false;
}

// Sets the tool's end of the line to 9600 baud, 7 data bits, even parity and
// 2 stop bits: settings the tool never asks for, so that 38400 8N1 found
// there later can only have come from the tool through the server.
inline bool setForeignLineSettings(const std::string& device) {
  const int fd = open(device.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  termios settings = {};
  bool done = tcgetattr(fd, &settings) == 0;
  settings.c_cflag &= ~(CSIZE | PARODD);
  settings.c_cflag |= CS7 | PARENB | CSTOPB;
  cfsetispeed(&settings, B9600);
  cfsetospeed(&settings, B9600);
  done = done && tcsetattr(fd, TCSANOW, &settings) == 0;
  close(fd);
  return done;
}

// One board served by one server. Not copyable; the destructor stops both.
class ServedBoard {
 public:
  // `dir` must exist; the server's configuration, log and lock go there.
  ServedBoard(Server server, std::string dir) : server_(server), dir_(std::move(dir)) {}
  ~ServedBoard() {
    stopServer();
    if (sim_) sim_->stop();
  }
  ServedBoard(const ServedBoard&) = delete;
  ServedBoard& operator=(const ServedBoard&) = delete;

  // Starts the board (`options` with the trace put into `dir`) and then the
  // server, and waits until the server listens. Returns an empty string on
  // success, else what went wrong (a missing server program says how to
  // install it); nothing is left running then but the board.
  std::string start(SimOptions options = {}) {
    options.tracePath = dir_ + "/trace.txt";
    sim_ = std::make_unique<BoardSim>(options);
    std::string error;
    if (!sim_->start(&error)) return "boardsim: " + error;

    const bool ser2net = server_ != Server::kSredird;
    const std::string program = findProgram(ser2net ? "ser2net" : "sredird");
    if (program.empty()) {
      return std::string(ser2net ? "ser2net" : "sredird") +
             " is not installed: scripts/install-deps installs it";
    }
    const std::string socat = findProgram("socat");
    if (!ser2net && socat.empty())
      return "socat is not installed: scripts/install-deps installs it";
    if (!ser2net && !setForeignLineSettings(sim_->devicePath())) {
      return "cannot set up " + sim_->devicePath();
    }

    // A port picked here may be taken by someone else before the server
    // binds it: then try others.
    for (int attempt = 0; attempt < 5; ++attempt) {
      rfc2217Port_ = freeTcpPort();
      do {
        rawPort_ = freeTcpPort();
      } while (rawPort_ == rfc2217Port_);
      std::vector<std::string> args;
      if (ser2net) {
        writeSer2netConfig();
        // -n: stay in the foreground; -P: a pid file of its own, not the
        // system's; -u: no UUCP lock file in /var/lock, which a killed
        // server would leave behind (the pseudo-terminal is this board's
        // alone). Note that ser2net does not keep its two ports on one line
        // apart: a client on each would share the line.
        args = {program, "-n", "-u", "-c", dir_ + "/ser2net.yaml", "-P", dir_ + "/ser2net.pid"};
      } else {
        // One sredird per connection: log level 5 (to syslog), the device,
        // and the lock file that refuses a second sredird on the same line.
        // nodelay, as on a station: a reply that leaves in two segments then
        // never waits for the acknowledgement of the first (Nagle's
        // algorithm on socat's socket).
        args = {
            socat,
            "TCP-LISTEN:" + std::to_string(rfc2217Port_) + ",bind=127.0.0.1,reuseaddr,fork,nodelay",
            "EXEC:" + program + " 5 " + sim_->devicePath() + " " + dir_ + "/LCK..sredird"};
      }
      if (!launch(args)) return "cannot start " + args[0];
      for (int i = 0; i < 500; ++i) {
        if (isListening(rfc2217Port_) && (!ser2net || isListening(rawPort_))) return "";
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      stopServer();
    }
    return std::string(serverName(server_)) + " never listened; its log:\n" + serverLog();
  }

  // What to give boardctl -c.
  std::string url() const {
    if (server_ == Server::kSer2netRaw) return "tcp://127.0.0.1:" + std::to_string(rawPort_);
    return "rfc2217://127.0.0.1:" + std::to_string(rfc2217Port_);
  }

  // Ends the server at once, as a device server that loses its power: the
  // whole process group gets SIGKILL, and the kernel closes its sockets.
  void killServer() { stopServer(SIGKILL); }

  // Ends the server (SIGTERM, SIGKILL after 2 s) and reaps it.
  void stopServer(int signalNumber = SIGTERM) {
    if (pid_ <= 0) return;
    kill(-pid_, signalNumber);
    for (int i = 0; i < 200; ++i) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    kill(-pgid_, SIGKILL);  // a sredird that outlived socat
  }

  std::string serverLog() const {
    std::ifstream in(dir_ + "/server.log");
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  BoardSim& sim() { return *sim_; }
  const std::string& dir() const { return dir_; }

  // The port number the server listens on for url().
  int port() const { return server_ == Server::kSer2netRaw ? rawPort_ : rfc2217Port_; }

  // Makes ser2net's configuration name `device` instead of the board's (a
  // station whose configuration names a device that is not there). Before
  // start().
  void setServedDevice(std::string device) { servedDevice_ = std::move(device); }

 private:
  void writeSer2netConfig() const {
    const std::string device = servedDevice_.empty() ? sim_->devicePath() : servedDevice_;
    // Two ports on one line. The RFC 2217 port opens it at 9600 7E2, so the
    // tool's own settings must reach it; the raw port at 38400 8N1, as the
    // board needs, since a raw client cannot set anything. One client per
    // port (max-connections 1, the default), and a newcomer does not push
    // the current one off (kickolduser false).
    std::ofstream(dir_ + "/ser2net.yaml")
        << "connection: &rfc2217\n"
        << "  accepter: telnet(rfc2217),tcp,127.0.0.1," << rfc2217Port_ << "\n"
        << "  connector: serialdev," << device << ",9600e72,local\n"
        << "  options:\n"
        << "    kickolduser: false\n"
        << "connection: &raw\n"
        << "  accepter: tcp,127.0.0.1," << rawPort_ << "\n"
        << "  connector: serialdev," << device << ",38400n81,local\n"
        << "  options:\n"
        << "    kickolduser: false\n";
  }

  bool launch(const std::vector<std::string>& args) {
    const std::string log = dir_ + "/server.log";
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
      setpgid(0, 0);
      const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      const int null = open("/dev/null", O_RDONLY);
      if (fd >= 0) {
        dup2(fd, STDOUT_FILENO);
        dup2(fd, STDERR_FILENO);
      }
      if (null >= 0) dup2(null, STDIN_FILENO);
      execv(argv[0], argv.data());
      _exit(127);
    }
    setpgid(pid, pid);  // also here, so that a kill right after fork reaches the group
    pid_ = pgid_ = pid;
    return true;
  }

  Server server_;
  std::string dir_;
  std::unique_ptr<BoardSim> sim_;
  pid_t pid_ = -1;
  pid_t pgid_ = -1;
  int rfc2217Port_ = -1;
  int rawPort_ = -1;
  std::string servedDevice_;
};

}  // namespace e2e
