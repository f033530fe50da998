// A board behind a real serial device server, for the network ports of the
// tool (-c rfc2217://HOST:PORT and -c tcp://HOST:PORT): boardsim serves its
// pseudo-terminal in this process, and a server program on 127.0.0.1 shares
// that pseudo-terminal out, as a device server in a rack shares its serial
// ports:
//
//   ser2net  one process, two ports on the same line: Telnet with RFC 2217
//            (the tool sets the line itself) and a raw TCP port (the line
//            stays as ser2net opened it, 38400 8N1); for the TLS servers two
//            more, the same two over TLS (rfc2217+tls:// and tcp+tls://),
//            with a certificate from tests/support/make_test_certs.sh and,
//            for one of them, only clients whose certificate it knows;
//   sredird  an RFC 2217 server of its own, which serves one connection on
//            its standard input and output; socat listens and starts one
//            sredird per connection, as inetd would.
//
// Each server runs in a process group of its own, so stopping it also ends
// the sredird that socat started; the destructor kills and reaps it, so a
// failing test leaves no process behind.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "sim/boardsim.h"
#include "support/process.h"

namespace e2e {

enum class Server {
  kSer2netRfc2217,     // ser2net, Telnet with RFC 2217: rfc2217://
  kSer2netRaw,         // ser2net, raw TCP: tcp://
  kSredird,            // sredird under socat: rfc2217://
  kSer2netRfc2217Tls,  // ser2net, Telnet with RFC 2217 over TLS: rfc2217+tls://
  kSer2netRawTls,      // ser2net, raw TCP over TLS: tcp+tls://
  // As kSer2netRfc2217Tls, and both TLS ports take only a client that shows
  // a certificate in <certificates>/auth/line1/allowed_certs (client.pem).
  kSer2netRfc2217TlsClientAuth,
};

inline const char* serverName(Server server) {
  switch (server) {
    case Server::kSer2netRfc2217:
      return "ser2net rfc2217";
    case Server::kSer2netRaw:
      return "ser2net raw tcp";
    case Server::kSredird:
      return "sredird rfc2217";
    case Server::kSer2netRfc2217Tls:
      return "ser2net rfc2217 over tls";
    case Server::kSer2netRawTls:
      return "ser2net raw tcp over tls";
    case Server::kSer2netRfc2217TlsClientAuth:
      return "ser2net rfc2217 over tls, client certificates";
  }
  return "?";
}

inline bool servesTls(Server server) {
  return server == Server::kSer2netRfc2217Tls || server == Server::kSer2netRawTls ||
         server == Server::kSer2netRfc2217TlsClientAuth;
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

// Makes the TLS tests' keys and certificates in `dir` (created when missing)
// with tests/support/make_test_certs.sh, found next to this header's folder
// so that no build setting is needed: ca.pem, server.pem, client.pem and the
// others that the script lists, each with its .key. Returns an empty string
// on success, else what went wrong.
inline std::string makeTestCerts(const std::string& dir) {
  const std::string here = __FILE__;
  const std::string script =
      here.substr(0, here.find_last_of('/') + 1) + "../support/make_test_certs.sh";
  if (access(script.c_str(), R_OK) != 0) return "cannot find " + script;
  if (findProgram("openssl").empty())
    return "openssl is not installed: scripts/install-deps installs it";
  const std::string bash = findProgram("bash");
  if (bash.empty()) return "bash is not installed";
  const ProcessResult r = runProcess({bash, script, dir}, "", 30000);
  if (r.exitStatus != 0) {
    return script + " " + dir + " failed (exit status " + std::to_string(r.exitStatus) +
           "): " + r.out + r.err;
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

// Whether process `pid` listens on 127.0.0.1:`port`. Read from the kernel's
// tables rather than by connecting: a connection to ser2net opens the line
// and would hold the port for a moment, so the tool could find it busy. The
// socket must be the process's own: two servers started at once may be
// handed the same free port, and the one whose bind failed must not take
// the other's listener for its own.
inline bool isListening(int port, pid_t pid) {
  std::ifstream table("/proc/net/tcp");
  std::string line;
  std::getline(table, line);  // the heading
  char wanted[32];
  std::snprintf(wanted, sizeof wanted, "0100007F:%04X", port);
  std::string inode;
  while (inode.empty() && std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, node;
    fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >>
        timeout >> node;
    if (local == wanted && state == "0A") inode = node;  // 0A: TCP_LISTEN
  }
  if (inode.empty()) return false;
  const std::string socket = "socket:[" + inode + "]";
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  DIR* folder = opendir(fds.c_str());
  if (folder == nullptr) return false;
  bool own = false;
  while (const dirent* entry = readdir(folder)) {
    char target[64];
    const ssize_t size = readlink((fds + "/" + entry->d_name).c_str(), target, sizeof target - 1);
    if (size > 0 && std::string(target, static_cast<size_t>(size)) == socket) own = true;
  }
  closedir(folder);
  return own;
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
  // `dir` must exist; the server's configuration, log and lock go there, and
  // for a TLS server the certificates, in dir/certs, unless
  // setCertificateDir() named a folder that has them.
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
    const bool tls = servesTls(server_);
    if (tls) {
      if (certDir_.empty()) {
        const std::string made = makeTestCerts(dir_ + "/certs");
        if (!made.empty()) return made;
        certDir_ = dir_ + "/certs";
      }
      // A folder name that would end a gensio option early.
      if (certDir_.find_first_of(",()\" '\\\n") != std::string::npos)
        return "ser2net cannot take the certificate folder " + certDir_;
      // ser2net would only find out at the first connection.
      for (const char* ending : {".pem", ".key"}) {
        const std::string file = certDir_ + "/" + serverCert_ + ending;
        if (access(file.c_str(), R_OK) != 0) return "no " + file;
      }
    }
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
      std::vector<int> ports;
      while (ports.size() < (tls ? 4u : 2u)) {
        const int port = freeTcpPort();
        if (port > 0 && std::find(ports.begin(), ports.end(), port) == ports.end())
          ports.push_back(port);
      }
      rfc2217Port_ = ports[0];
      rawPort_ = ports[1];
      tlsRfc2217Port_ = tls ? ports[2] : -1;
      tlsRawPort_ = tls ? ports[3] : -1;
      std::vector<std::string> args;
      if (ser2net) {
        writeSer2netConfig();
        // -d: stay in the foreground, as -n, and send the log lines (a
        // refused client certificate, a device that cannot be opened) to
        // standard error, that is to server.log, rather than to a syslog
        // that a test machine may not have; -P: a pid file of its own, not
        // the system's; -u: no UUCP lock file in /var/lock, which a killed
        // server would leave behind (the pseudo-terminal is this board's
        // alone). Note that ser2net then does not keep its ports on one
        // line apart: a client on each would share the line. A station's
        // configuration (setStationConfig) keeps them apart.
        args = {program, "-d", "-c", dir_ + "/ser2net.yaml", "-P", dir_ + "/ser2net.pid"};
        if (!stationConfig_) args.insert(args.begin() + 2, "-u");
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
      args_ = args;
      if (listening()) return "";
      stopServer();
    }
    return std::string(serverName(server_)) + " never listened; its log:\n" + serverLog();
  }

  // Starts the server again after killServer() or stopServer(), on the same
  // ports, as a device server that comes back on; the board stays as it is.
  // Returns an empty string once it listens, else what went wrong.
  std::string restartServer() {
    if (args_.empty()) return "the server was never started";
    if (!launch(args_)) return "cannot start " + args_[0];
    if (listening()) return "";
    stopServer();
    return std::string(serverName(server_)) + " never listened again; its log:\n" + serverLog();
  }

  // What to give boardctl -c.
  std::string url() const {
    switch (server_) {
      case Server::kSer2netRaw:
        return plainRawUrl();
      case Server::kSer2netRfc2217Tls:
      case Server::kSer2netRfc2217TlsClientAuth:
        return tlsRfc2217Url();
      case Server::kSer2netRawTls:
        return tlsRawUrl();
      default:
        return plainRfc2217Url();
    }
  }

  // Each door of the board's line by itself, reached as `host`; empty for a
  // door the server does not have (a TLS one on a plain server, the raw one
  // on sredird). A ser2net TLS server has all four, so that a test can give
  // a plain URL to a TLS port and a TLS URL to a plain port of the same
  // server; ser2net does not keep them apart, so one client at a time.
  std::string plainRfc2217Url(const std::string& host = "127.0.0.1") const {
    return urlOf("rfc2217://", host, rfc2217Port_);
  }
  std::string plainRawUrl(const std::string& host = "127.0.0.1") const {
    return server_ == Server::kSredird ? "" : urlOf("tcp://", host, rawPort_);
  }
  std::string tlsRfc2217Url(const std::string& host = "127.0.0.1") const {
    return urlOf("rfc2217+tls://", host, tlsRfc2217Port_);
  }
  std::string tlsRawUrl(const std::string& host = "127.0.0.1") const {
    return urlOf("tcp+tls://", host, tlsRawPort_);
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
  int port() const {
    switch (server_) {
      case Server::kSer2netRaw:
        return rawPort_;
      case Server::kSer2netRfc2217Tls:
      case Server::kSer2netRfc2217TlsClientAuth:
        return tlsRfc2217Port_;
      case Server::kSer2netRawTls:
        return tlsRawPort_;
      default:
        return rfc2217Port_;
    }
  }

  // Makes ser2net serve the line as docs/stations.md sets a station up:
  // both ports at 38400n81, tcp(nodelay), chardelay false, and UUCP locking
  // on, so that ser2net admits one client to the line whichever port it
  // comes through ("Port's device already in use" for the other). Plain
  // ser2net servers only; before start().
  void setStationConfig() { stationConfig_ = true; }

  // Makes ser2net's configuration name `device` instead of the board's (a
  // station whose configuration names a device that is not there). Before
  // start().
  void setServedDevice(std::string device) { servedDevice_ = std::move(device); }

  // Which certificate and key of make_test_certs.sh the TLS ports present,
  // by their stem: "server" (the default), "server-expired",
  // "server-future", "server-other-name", "server-other-ca". Before start().
  void setServerCertificate(std::string stem) { serverCert_ = std::move(stem); }

  // Takes the certificates that makeTestCerts(dir) made, instead of making
  // them afresh in dir()/certs at start(). Before start().
  void setCertificateDir(std::string dir) { certDir_ = std::move(dir); }

  // The folder of the certificates, ca.pem and client.pem among them: the
  // one given to setCertificateDir(), else the one start() made them in
  // (none for a plain server).
  const std::string& certificateDir() const { return certDir_; }

 private:
  // Waits until the server just launched listens on all its ports (about 5 s
  // at most); false when it does not, or ends.
  bool listening() {
    const bool ser2net = server_ != Server::kSredird;
    const bool tls = servesTls(server_);
    for (int i = 0; i < 500; ++i) {
      if (isListening(rfc2217Port_, pid_) && (!ser2net || isListening(rawPort_, pid_)) &&
          (!tls || (isListening(tlsRfc2217Port_, pid_) && isListening(tlsRawPort_, pid_)))) {
        return true;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  static std::string urlOf(const char* scheme, const std::string& host, int port) {
    return port > 0 ? scheme + host + ":" + std::to_string(port) : "";
  }

  void writeSer2netConfig() const {
    const std::string device = servedDevice_.empty() ? sim_->devicePath() : servedDevice_;
    // Two ports on one line. The RFC 2217 port opens it at 9600 7E2, so the
    // tool's own settings must reach it; the raw port at 38400 8N1, as the
    // board needs, since a raw client cannot set anything. One client per
    // port (max-connections 1, the default), and a newcomer does not push
    // the current one off (kickolduser false).
    const std::string tcp = stationConfig_ ? "tcp(nodelay)" : "tcp";
    const std::string options = stationConfig_ ? "    kickolduser: false\n    chardelay: false\n"
                                               : "    kickolduser: false\n";
    std::ofstream(dir_ + "/ser2net.yaml")
        << "connection: &rfc2217\n"
        << "  accepter: telnet(rfc2217)," << tcp << ",127.0.0.1," << rfc2217Port_ << "\n"
        << "  connector: serialdev," << device << (stationConfig_ ? ",38400n81" : ",9600e72")
        << ",local\n"
        << "  options:\n"
        << options << "connection: &raw\n"
        << "  accepter: " << tcp << ",127.0.0.1," << rawPort_ << "\n"
        << "  connector: serialdev," << device << ",38400n81,local\n"
        << "  options:\n"
        << options;
    if (!servesTls(server_)) return;
    // The same two over TLS, with the same line settings: the tool's own
    // must reach the line through TLS too. With clientauth ser2net asks for
    // the client's certificate, takes its CN as the user name and accepts it
    // only when authdir/<CN>/allowed_certs holds it.
    const bool clientAuth = server_ == Server::kSer2netRfc2217TlsClientAuth;
    const std::string ssl = "ssl(key=" + certDir_ + "/" + serverCert_ + ".key,cert=" + certDir_ +
                            "/" + serverCert_ + ".pem" + (clientAuth ? ",clientauth" : "") + ")";
    const std::string auth = clientAuth ? "    authdir: " + certDir_ + "/auth\n" : "";
    std::ofstream(dir_ + "/ser2net.yaml", std::ios::app)
        << "connection: &rfc2217tls\n"
        << "  accepter: telnet(rfc2217)," << ssl << ",tcp,127.0.0.1," << tlsRfc2217Port_ << "\n"
        << "  connector: serialdev," << device << ",9600e72,local\n"
        << "  options:\n"
        << "    kickolduser: false\n"
        << auth << "connection: &rawtls\n"
        << "  accepter: " << ssl << ",tcp,127.0.0.1," << tlsRawPort_ << "\n"
        << "  connector: serialdev," << device << ",38400n81,local\n"
        << "  options:\n"
        << "    kickolduser: false\n"
        << auth;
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
  int tlsRfc2217Port_ = -1;  // TLS servers only
  int tlsRawPort_ = -1;
  std::string servedDevice_;
  std::vector<std::string> args_;  // the server's command line, for restartServer()
  bool stationConfig_ = false;
  std::string serverCert_ = "server";
  std::string certDir_;
};

}  // namespace e2e
