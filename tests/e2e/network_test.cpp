// The network ports end to end: the real boardctl binary reaches a boardsim
// board through real serial device servers (ser2net, with Telnet and RFC 2217
// and with a raw socket, and sredird), and every byte the board received is
// checked against what was sent. The servers (ser2net's two ports also
// inside TLS) run side by side, each with a board of its own, since most of a
// run is the loader's fixed pauses and the 7 s reboot wait.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <termios.h>

#include <chrono>
#include <functional>
#include <future>

#include "board_fixture.h"
#include "network_fixture.h"
#include "support/temp_dir.h"

namespace e2e {
namespace {

constexpr Server kServers[] = {Server::kSer2netRfc2217, Server::kSer2netRaw, Server::kSredird,
                               Server::kSer2netRfc2217Tls, Server::kSer2netRawTls};

// Bytes of a pseudo-random pattern in which every third byte is 0xFF, the
// byte that Telnet doubles on the wire.
Bytes patternWithFF(size_t count, uint32_t seed) {
  Bytes bytes = patternBytes(count, seed);
  for (size_t i = 0; i < count; i += 3) bytes[i] = 0xFF;
  return bytes;
}

Bytes withFill(Bytes bytes, size_t size) {
  bytes.resize(size, 0x55);
  return bytes;
}

// The run that held the line: it ended well at its first attempt and left
// `data` on the board at 0x400.
void expectHolderWrote(const ProcessResult& r, BoardSim& sim, const Bytes& data) {
  EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("Retrying"), std::string::npos) << r.out;
  EXPECT_EQ(sim.readDataFlash(0x400, data.size()), data);
}

// What the stopped board saw: no request of the run it names (`who`), and
// no frame the line spoiled.
void expectNeverReached(const BoardRecord& seen, const char* who) {
  EXPECT_EQ(seen.dfReads, 0u) << who << " reached the board";
  EXPECT_EQ(seen.garbageBytes + seen.checksumErrors + seen.droppedPartials, 0u);
}

class NetworkTest : public testing::Test {
 protected:
  // A folder of its own for each server's case.
  std::string caseDir(Server server) const {
    const std::string dir = dir_.path(std::to_string(static_cast<int>(server)));
    mkdir(dir.c_str(), 0755);
    return dir;
  }

  // Runs `body` once for each server, all at once, each on a thread of its own
  // with a fresh board behind a started server.
  void forEachServer(const std::function<void(ServedBoard&)>& body, SimOptions options = {}) {
    std::vector<std::future<void>> cases;
    for (Server server : kServers) {
      cases.push_back(std::async(std::launch::async, [this, server, body, options] {
        SCOPED_TRACE(serverName(server));
        ServedBoard board(server, caseDir(server));
        const std::string error = board.start(options);
        if (!error.empty()) {
          ADD_FAILURE() << serverName(server) << ": " << error;
          return;
        }
        body(board);
      }));
    }
    for (auto& c : cases) c.get();
  }

  // boardctl on the board's port; a TLS port trusts the test's CA.
  static ProcessResult boardctl(const ServedBoard& board, std::vector<std::string> args,
                                int timeLimitMs = 60000) {
    args.insert(args.begin(), {kBoardctl, "-c", board.url()});
    if (board.url().find("+tls://") != std::string::npos) {
      args.insert(args.begin(),
                  {"/usr/bin/env", "BOARDCTL_TLS_CA=" + board.certificateDir() + "/ca.pem"});
    }
    return runProcess(args, "", timeLimitMs);
  }

  // Writes `bytes` to `file` (a path in a case's folder) and returns the path.
  static std::string writeFile(const std::string& file, const Bytes& bytes) {
    EXPECT_TRUE(::writeFile(file, bytes)) << "cannot write " << file;
    return file;
  }
  static Bytes readFile(const std::string& file) { return readBytes(file); }

  TempDir dir_{"boardctl-net"};
};

// What the tool leaves on the line while it works: 38400 baud, 8 data bits,
// no parity, 1 stop bit, no hardware flow control.
void expectToolLineSettings(const termios& settings) {
  EXPECT_EQ(cfgetospeed(&settings), static_cast<speed_t>(B38400));
  EXPECT_EQ(cfgetispeed(&settings), static_cast<speed_t>(B38400));
  EXPECT_EQ(settings.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));
  EXPECT_EQ(settings.c_cflag & PARENB, 0u);
  EXPECT_EQ(settings.c_cflag & CSTOPB, 0u);
  EXPECT_EQ(settings.c_cflag & CRTSCTS, 0u);
}

// Updates, DataFlash, scripts and the reboot through each server. The images
// and the DataFlash data are full of 0xFF bytes; a Telnet codec that fails to
// double or undouble one spoils a frame, which the board would refuse and the
// tool would retry, so every case also checks that no frame was spoiled.
TEST_F(NetworkTest, EveryRunModeCarriesItsBytesThroughEachServer) {
  SimOptions options;
  options.awayMs = 1000;
  forEachServer(
      [&](ServedBoard& board) {
        BoardSim& sim = board.sim();
        const std::string dir = board.dir();
        const Bytes firmware = patternWithFF(3000, 1);
        const Bytes erased(2500, 0xFF);  // an image of nothing but 0xFF
        const Bytes vp2 = patternWithFF(1800, 2);
        const std::string fw = writeFile(dir + "/fw.bin", firmware);
        const std::string a = writeFile(dir + "/sx35.bin", erased);
        const std::string b = writeFile(dir + "/2vp2.bin", vp2);
        // Not erased, so that the 0xFF image must really be written.
        ASSERT_TRUE(sim.writeDataFlash(0xC6000, patternBytes(2500, 3)));

        {
          SCOPED_TRACE("-uA with two images");
          std::future<ProcessResult> run = std::async(std::launch::async, [&] {
            return boardctl(board, {"-n", "-uA", fw, "c6000", "-1", a, "318000", "-1", b});
          });
          // The line as the server set it for the tool, while the tool uses it.
          ASSERT_TRUE(sim.waitForRequests(1, 10000)) << board.serverLog();
          termios settings = {};
          ASSERT_TRUE(sim.lineSettings(&settings));
          expectToolLineSettings(settings);
          const ProcessResult r = run.get();
          EXPECT_EQ(r.exitStatus, 0) << r.out << r.err << board.serverLog();
          EXPECT_EQ(r.err, "");
          EXPECT_NE(r.out.find("Opening port " + board.url() + ".\r\n"), std::string::npos)
              << r.out;
          EXPECT_NE(r.out.find("MICRO update: 100%\n"), std::string::npos) << r.out;
          EXPECT_EQ(sim.image(), withFill(firmware, (3000 / 128 + 2) * 128));
          EXPECT_EQ(sim.readDataFlash(0xC6000, erased.size()), erased);
          EXPECT_EQ(sim.readDataFlash(0x318000, vp2.size()), vp2);
        }
        {
          SCOPED_TRACE("-w with the reboot and the reconnection after it");
          const Bytes data = patternWithFF(3000, 4);
          const ProcessResult w =
              boardctl(board, {"-w", "5000", "-1", writeFile(dir + "/w", data)});
          EXPECT_EQ(w.exitStatus, 0) << w.out << w.err << board.serverLog();
          EXPECT_NE(w.out.find("Opening port " + board.url() + ".\r\n\nRebooted.\r\n"),
                    std::string::npos)
              << w.out;
          EXPECT_EQ(countOf(w.out, "Opening port "), 2u) << w.out;
          EXPECT_EQ(sim.record().reboots, 1u);
          EXPECT_EQ(sim.readDataFlash(0x5000, data.size()), data);

          SCOPED_TRACE("-r of what was written");
          const std::string out = dir + "/r";
          const ProcessResult r = boardctl(board, {"-n", "-r", "5000", "3000", out});
          EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
          EXPECT_EQ(readFile(out), data);
        }
        {
          SCOPED_TRACE("-f and -q");
          const std::string script = "SET FPGA SX35 0x10 0xFF20\nSET I2C 0x48 0x01 0xFF\n";
          const ProcessResult f = boardctl(
              board, {"-n", "-f", writeFile(dir + "/s.txt", Bytes(script.begin(), script.end()))});
          EXPECT_EQ(f.exitStatus, 0) << f.out << f.err;
          const ProcessResult q = boardctl(board, {"-n", "-q", "SET FPGA 2VP2 x1F 0x1234"});
          EXPECT_EQ(q.exitStatus, 0) << q.out << q.err;
          const BoardState held = sim.state();
          EXPECT_EQ(held.fpgaRegisters.count({1, 0x10}) ? held.fpgaRegisters.at({1, 0x10}) : 0,
                    0xFF20u);
          EXPECT_EQ(held.i2cRegisters.count({0x48, 0x01}) ? held.i2cRegisters.at({0x48, 0x01}) : 0,
                    0xFFu);
          EXPECT_EQ(held.fpgaRegisters.count({2, 0x1F}) ? held.fpgaRegisters.at({2, 0x1F}) : 0,
                    0x1234u);
        }
        {
          SCOPED_TRACE("-uM of an image of nothing but 0xFF");
          const Bytes ff(1280, 0xFF);
          const ProcessResult r = boardctl(board, {"-n", "-uM", writeFile(dir + "/ff.bin", ff)});
          EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
          EXPECT_EQ(sim.image(), withFill(ff, 11 * 128));
        }
        sim.stop();
        const BoardRecord seen = sim.record();
        // Nothing spoiled on the way: no refused frame, no stray byte, no retry.
        EXPECT_EQ(seen.checksumErrors, 0u);
        EXPECT_EQ(seen.badParameters, 0u);
        EXPECT_EQ(seen.garbageBytes, 0u);
        EXPECT_EQ(seen.droppedPartials, 0u);
        EXPECT_EQ(seen.microPacketRepeats, 0u);
        // The console lines as the interpreter builds them, byte for byte.
        EXPECT_EQ(seen.consoleLines,
                  (std::vector<std::string>{">DSS:1:0010FF20", ">DII:48:01FF", ">DSS:2:001F1234"}));
      },
      options);
}

// A second boardctl on a port that a first one uses is told the port is busy
// before it sends a byte, and the first transfer goes on undisturbed.
TEST_F(NetworkTest, SecondClientIsRefusedAsBusyAndTheFirstCompletes) {
  forEachServer([&](ServedBoard& board) {
    BoardSim& sim = board.sim();
    const Bytes data = patternWithFF(40000, 5);  // some 300 blocks: seconds of transfer
    const std::string in = writeFile(board.dir() + "/in.bin", data);
    std::future<ProcessResult> first = std::async(std::launch::async, [&] {
      return boardctl(board, {"-n", "-w", "400", "-1", in});
    });
    ASSERT_TRUE(sim.waitForRequests(10, 10000)) << board.serverLog();

    const ProcessResult second = boardctl(board, {"-n", "-r", "0", "16", board.dir() + "/out.bin"});
    EXPECT_EQ(second.exitStatus, 255) << second.out << second.err;
    const std::string refusal = "Opening port " + board.url() +
                                ".\r\n***ERROR: Could not open serial port " + board.url() + "\n";
    ASSERT_GE(second.out.size(), refusal.size()) << second.out;
    EXPECT_EQ(second.out.substr(second.out.size() - refusal.size()), refusal) << second.out;
    EXPECT_NE(second.err.find("Error opening port " + board.url()), std::string::npos)
        << second.err;
    EXPECT_NE(second.err.find("Device or resource busy"), std::string::npos) << second.err;
    EXPECT_EQ(countOf(second.err, "\nhint: "), 1u) << second.err;

    expectHolderWrote(first.get(), sim, data);
    sim.stop();
    const BoardRecord seen = sim.record();
    expectNeverReached(seen, "the second run");
    EXPECT_EQ(seen.dfWriteLog.size(), 1u + (data.size() + 131) / 132);  // marker, then the file
  });
}

// A server that dies in the middle of a DataFlash read is a pulled adapter:
// the run ends at once with "Write" (7), each block is tried 4 times and
// fails at once, and the file holds whole blocks that arrived, nothing else.
TEST_F(NetworkTest, ServerKilledMidReadEndsTheRunAtOnceKeepingOnlyWhatArrived) {
  forEachServer([&](ServedBoard& board) {
    BoardSim& sim = board.sim();
    const Bytes contents = patternWithFF(40000, 6);
    ASSERT_TRUE(sim.writeDataFlash(0, contents));
    const std::string out = board.dir() + "/out.bin";
    std::future<ProcessResult> run = std::async(std::launch::async, [&] {
      return boardctl(board, {"-n", "-r", "0", std::to_string(contents.size()), out});
    });
    ASSERT_TRUE(sim.waitForRequests(20, 20000)) << board.serverLog();
    board.killServer();
    const auto killed = std::chrono::steady_clock::now();
    const ProcessResult r = run.get();
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - killed).count();

    EXPECT_EQ(r.exitStatus, 7) << r.out << r.err;
    EXPECT_NE(r.err.find("hint: "), std::string::npos) << r.err;
    // Whether the drop was seen, not how fast: a tool that missed it would
    // wait out 4 read time-outs of 3 s (12 s); one that saw it ends within
    // about 1 s. The wide margin is for a busy host under the sanitizers.
    EXPECT_LT(seconds, 8.0) << r.out << r.err;
    const BoardRecord seen = sim.record();
    const Bytes got = readFile(out);
    EXPECT_EQ(got.size() % 132, 0u) << got.size();
    EXPECT_LT(got.size(), contents.size());
    EXPECT_LE(got.size(), seen.dfReadBytes);
    EXPECT_EQ(got, Bytes(contents.begin(), contents.begin() + static_cast<long>(got.size())));
  });
}

// The tool's refusal of a port it cannot open: the error line last on
// standard output, the notice and one hint on standard error.
void expectNotOpened(const ProcessResult& r, const std::string& url, const std::string& notice,
                     const std::string& hint) {
  EXPECT_EQ(r.exitStatus, 255) << r.out << r.err;
  const std::string refusal = "***ERROR: Could not open serial port " + url + "\n";
  ASSERT_GE(r.out.size(), refusal.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - refusal.size()), refusal) << r.out;
  // A refusal that comes while the line is being set up is configure's.
  EXPECT_TRUE(r.err.find("Error opening port " + url + " : " + notice) != std::string::npos ||
              r.err.find("Error configuring port " + url + ": " + notice) != std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("\nhint: " + hint), std::string::npos) << r.err;
  EXPECT_EQ(countOf(r.err, "\nhint: "), 1u) << r.err;
}

// Another name of the port a run holds (another host spelling, the other
// scheme) is refused as busy at once, during the reboot wait too, while the
// run holds its session through the reboot and completes byte for byte.
TEST_F(NetworkTest, OtherNamesOfAPortInUseAreRefusedAtOnceThroughoutTheReboot) {
  SimOptions options;
  options.awayMs = 1000;
  forEachServer(
      [&](ServedBoard& board) {
        BoardSim& sim = board.sim();
        const Bytes data = patternWithFF(3000, 21);
        const std::string in = writeFile(board.dir() + "/in.bin", data);
        std::future<ProcessResult> first = std::async(std::launch::async, [&] {
          return boardctl(board, {"-w", "400", "-1", in});
        });
        const std::string other =
            std::string(board.url().rfind("rfc2217", 0) == 0 ? "tcp" : "rfc2217") +
            "://localhost:" + std::to_string(board.port());
        for (bool away : {true, false}) {
          SCOPED_TRACE(away ? "board away" : "board back, the first run still waiting");
          ASSERT_TRUE(sim.waitForAway(away, 8000)) << board.serverLog();
          const ProcessResult second = runProcess(
              {kBoardctl, "-c", other, "-n", "-r", "0", "16", board.dir() + "/out.bin"}, "", 5000);
          expectNotOpened(second, other, "Device or resource busy.",
                          "another client holds localhost:" + std::to_string(board.port()));
        }
        const ProcessResult r = first.get();
        expectHolderWrote(r, sim, data);
        EXPECT_NE(r.out.find("Rebooted."), std::string::npos) << r.out;
        sim.stop();
        const BoardRecord seen = sim.record();
        EXPECT_EQ(seen.reboots, 1u);
        expectNeverReached(seen, "a refused run");
      },
      options);
}

// tcp:// on a port that speaks Telnet is refused from the server's first
// bytes: the board receives nothing, the production marker included.
TEST_F(NetworkTest, RawUrlOnATelnetPortIsRefusedBeforeAnyByteReachesTheBoard) {
  forEachServer([&](ServedBoard& board) {
    if (board.url().rfind("rfc2217://", 0) != 0) return;  // the raw port is the right door
    const std::string wrong = "tcp://127.0.0.1:" + std::to_string(board.port());
    const std::string in = writeFile(board.dir() + "/in.bin", patternWithFF(300, 22));
    const ProcessResult r = runProcess({kBoardctl, "-c", wrong, "-n", "-w", "400", "-1", in});
    const std::string where = "127.0.0.1:" + std::to_string(board.port());
    expectNotOpened(r, wrong,
                    "the server speaks Telnet, not raw TCP (an RFC 2217 port is named rfc2217://" +
                        where + ").",
                    where + " speaks Telnet; name an RFC 2217 port rfc2217://" + where);
    board.sim().stop();
    EXPECT_EQ(board.sim().record().requests, 0u);
    EXPECT_EQ(board.sim().record().garbageBytes, 0u);
  });
}

// A station whose configuration names a device that is not there says so;
// the hint says the station cannot open its device, not that the port is
// busy.
TEST_F(NetworkTest, StationThatCannotOpenItsDeviceIsNamedAsSuch) {
  for (Server server : {Server::kSer2netRfc2217, Server::kSer2netRaw}) {
    SCOPED_TRACE(serverName(server));
    ServedBoard board(server, caseDir(server));
    board.setServedDevice("/dev/boardctl-no-such-device");
    const std::string error = board.start();
    ASSERT_EQ(error, "") << error;
    const ProcessResult r = boardctl(board, {"-n", "-r", "0", "16", board.dir() + "/out.bin"});
    const std::string where = "127.0.0.1:" + std::to_string(board.port());
    expectNotOpened(r, board.url(),
                    "the server cannot open its serial device (\"Device open failure",
                    "the device server at " + where + " cannot open its own serial device");
  }
}

// ser2net admits one client to a line, whichever of its ports it comes
// through, and lets go of the line a moment after that client leaves. Runs
// that follow each other at once on a station's two ports of one line, in
// either order, all get the line.
TEST_F(NetworkTest, BackToBackRunsOnALinesTwoPortsAllGetTheLine) {
  ServedBoard board(Server::kSer2netRfc2217, caseDir(Server::kSer2netRfc2217));
  board.setStationConfig();
  const std::string error = board.start();
  ASSERT_EQ(error, "") << error;
  const Bytes contents = patternWithFF(64, 31);
  ASSERT_TRUE(board.sim().writeDataFlash(0x1000, contents));
  for (int run = 0; run < 6; ++run) {
    const std::string url = run % 2 == 0 ? board.plainRfc2217Url() : board.plainRawUrl();
    SCOPED_TRACE(url);
    const std::string out = board.dir() + "/out" + std::to_string(run);
    const ProcessResult r = runProcess(
        {kBoardctl, "-c", url, "-n", "-r", "1000", std::to_string(contents.size()), out});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err << board.serverLog();
    EXPECT_EQ(readFile(out), contents);
  }
}

// A run on one port of a line that a run on the other port holds is refused
// as a line in use, once the attempts of its bound are over; the first run
// completes undisturbed.
TEST_F(NetworkTest, RunOnTheOtherPortOfALineInUseIsRefusedAfterItsAttempts) {
  ServedBoard board(Server::kSer2netRfc2217, caseDir(Server::kSer2netRfc2217));
  board.setStationConfig();
  const std::string error = board.start();
  ASSERT_EQ(error, "") << error;
  BoardSim& sim = board.sim();
  const Bytes data = patternWithFF(40000, 32);  // some 300 blocks: seconds of transfer
  const std::string in = writeFile(board.dir() + "/in.bin", data);
  for (bool rawFirst : {true, false}) {
    const std::string first = rawFirst ? board.plainRawUrl() : board.plainRfc2217Url();
    const std::string second = rawFirst ? board.plainRfc2217Url() : board.plainRawUrl();
    SCOPED_TRACE(first + " holds the line, " + second + " asks for it");
    const size_t requestsBefore = sim.record().requests;
    std::future<ProcessResult> holder = std::async(std::launch::async, [&] {
      return runProcess({kBoardctl, "-c", first, "-n", "-w", "400", "-1", in});
    });
    ASSERT_TRUE(sim.waitForRequests(requestsBefore + 10, 10000)) << board.serverLog();
    const ProcessResult refused =
        runProcess({kBoardctl, "-c", second, "-n", "-r", "0", "16", board.dir() + "/out.bin"});
    const std::string where = second.substr(second.find("://") + 3);
    expectNotOpened(refused, second,
                    "Device or resource busy: the server closed the connection (\"Port's device "
                    "already in use\") at each of ",
                    "another client holds " + where +
                        " or its line: the line is in use on this server, by another client or "
                        "through another of its ports");
    expectHolderWrote(holder.get(), sim, data);
  }
  sim.stop();
  expectNeverReached(sim.record(), "a refused run");
}

}  // namespace
}  // namespace e2e
