// The boardctl binary's command-line paths that never reach the board:
// exact standard output, standard error and exit status.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "cli/options.h"
#include "support/capture.h"
#include "support/process.h"
#include "support/temp_dir.h"

namespace {

const std::string kBin = BOARDCTL_BIN;

std::string banner(const std::string& args) {
  std::string text = kBin + "\nVersion 2.40\r\n";
  if (!args.empty()) text += "\r\nParameters received:" + args;
  return text + "\r\n";
}

std::string usage() {
  const std::string& p = kBin;
  return "\nUsage of " + p + ":\n\n  1) " + p +
         " <ASCII command>       ( without the \">\" prefix )\n\n  2) " + p +
         " -<options>\n       Possible -<options>:\n"
         "          -f ==> commands from a script File\n"
         "          -u ==> Upgrade firmware\n"
         "          -r ==> Read Dataflash\n"
         "          -w ==> Write Dataflash\n"
         "example:\n" +
         p +
         " -c com1 -r 1 16896 test3.bin\tto save DF into test3.bin"
         "example:\n" +
         p +
         " -c com1 -w 1 16896 test3.bin\tto write DF from test3.bin"
         "example:\n" +
         p +
         " -c com1 -uM code.bin\tto update micro code"
         "example:\n" +
         p + " -c com1 -uA code.bin c6000 -1 sx35.bin 318000 -1 2vp2.bin\tto update all codes";
}

TEST(CommandLine, NoArgumentsPausesThenExitsWithTheGenericCategory) {
  const ProcessResult r = runProcess({kBin}, "\n");
  EXPECT_EQ(r.exitStatus, 11);
  EXPECT_EQ(r.out, banner("") + "PRESS ENTER TO CONTINUE...");
  EXPECT_EQ(r.err, "");
  // Input already closed: the pause must not hang.
  EXPECT_EQ(runProcess({kBin}).exitStatus, 11);
}

TEST(CommandLine, VersionOption) {
  const ProcessResult r = runProcess({kBin, "-v"});
  EXPECT_EQ(r.exitStatus, 0);
  EXPECT_EQ(r.out, banner("-v ") + kBin + " Version 2.40\r\n");
  EXPECT_EQ(r.err, "");
}

TEST(CommandLine, BadOptionsPrintUsageAndExitWithOne) {
  const struct {
    std::vector<std::string> args;
    std::string echo;
    std::string err;
  } cases[] = {
      {{"-x"}, "-x ", kBin + ": illegal option -- x\n"},
      {{"-n", "-c"}, "-n -c ", kBin + ": option requires an argument -- c\n"},
      {{"-bx", "-p"}, "-bx -p ", kBin + ": illegal option -- x\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{kBin};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const ProcessResult r = runProcess(argv, "\n");
    EXPECT_EQ(r.exitStatus, 1) << c.echo;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, banner(c.echo) + usage() + "\r\nParameters received: " + c.echo) << c.echo;
  }
}

TEST(CommandLine, PortThatCannotBeOpened) {
  const ProcessResult r = runProcess({kBin, "-n", "-c", "nosuch", "-q", "WAIT 0"});
  EXPECT_EQ(r.exitStatus, 255);
  EXPECT_EQ(r.out, banner("-n -c nosuch -q WAIT 0 ") +
                       "Using port: nosuch\n"
                       "Opening port nosuch.\r\n"
                       "***ERROR: Could not open serial port nosuch\n");
  // The notice, then one hint line that lists this machine's serial ports.
  const std::string notice =
      "ERROR  : ioSerialConnectionLinux > Error opening port nosuch : No such file or "
      "directory.\n";
  EXPECT_EQ(r.err.substr(0, notice.size()), notice) << r.err;
  EXPECT_EQ(r.err.compare(notice.size(), 29, "hint: there is no /dev/nosuch"), 0) << r.err;
  EXPECT_EQ(countOf(r.err, "\n"), 2u) << r.err;
  // With -p the pause comes after the error line.
  const ProcessResult paused = runProcess({kBin, "-p", "-c", "nosuch", "-q", "WAIT 0"}, "\n");
  EXPECT_EQ(paused.exitStatus, 255);
  const std::string tail =
      "***ERROR: Could not open serial port nosuch\nPRESS ENTER TO CONTINUE...";
  EXPECT_EQ(paused.out.substr(paused.out.size() - tail.size()), tail);
}

// A port name no kind of port takes is a bad parameter, refused before any
// port is opened, with the forms that work.
TEST(CommandLine, PortNameNoKindOfPortTakesIsRefusedBeforeThePort) {
  const struct {
    const char* port;
    const char* why;
  } kCases[] = {
      {"telnet://host:2001", "\"telnet://\" is no kind of port this tool opens"},
      {"ssh://host:22", "\"ssh://\" is no kind of port this tool opens"},
      {"rfc2217://host", "no :PORT after the host"},
      {"socket://host:0", "port \"0\" is not a number from 1 to 65535"},
      {"rfc2217:/127.0.0.1:2001",
       "\"rfc2217:/\" is no \"rfc2217://\": did you mean rfc2217://127.0.0.1:2001"},
      {"tcp:host:4001", "\"tcp:\" is no \"tcp://\": did you mean tcp://host:4001"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.port);
    const ProcessResult r = runProcess({kBin, "-c", c.port, "-q", "WAIT 0"});
    EXPECT_EQ(r.exitStatus, 3);
    EXPECT_EQ(r.out, banner(std::string("-c ") + c.port + " -q WAIT 0 ") + "***ERROR: -c port \"" +
                         c.port + "\": " + c.why +
                         "\n         (a port is a device (ttyUSB0, /dev/ttyUSB0, "
                         "serial/by-id/...), rfc2217://HOST:PORT, tcp://HOST:PORT or "
                         "socket://HOST:PORT, or rfc2217+tls:// or tcp+tls:// for "
                         "TLS)\n***ERROR:  Bad parameter (errNbr=-31997)\n");
    EXPECT_EQ(r.err, "");
  }
}

// Labels the station cannot have meant are refused before the port, with
// the pair and why, whether or not a record is asked for: the port below
// does not exist, so any attempt to open it would end with status 255.
TEST(CommandLine, LabelsThatDoNotReadWholeAreRefusedBeforeThePort) {
  const struct {
    const char* labels;
    const char* why;
  } kCases[] = {
      {"serial=SN-1,", "pair 2 \"\": an empty pair"},
      {"serial=SN-1, work_order=7", "pair 2"},
      {"serial=SN-1,serial=SN-2", "pair 2"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.labels);
    const ProcessResult r =
        runProcess({"/usr/bin/env", std::string("BOARDCTL_RECORD_LABELS=") + c.labels, kBin, "-c",
                    "nosuch", "-q", "WAIT 0"});
    EXPECT_EQ(r.exitStatus, 3) << r.out;
    const std::string head = "***ERROR: BOARDCTL_RECORD_LABELS: ";
    const size_t at = r.out.find(head);
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.why, at), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("Opening port"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("***ERROR:  Bad parameter (errNbr=-31997)\n"), std::string::npos);
  }
}

// boardctl --port-claim tells scripts which names are one port.
TEST(CommandLine, PortClaimNamesWhatEachPortIs) {
  const ProcessResult r =
      runProcess({kBin, "--port-claim", "boardctl-no-such-tty", "/dev/boardctl-no-such-tty",
                  "rfc2217://localhost:2004", "socket://127.0.0.1:2004"});
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  EXPECT_EQ(r.out,
            "boardctl-no-such-tty\t/dev/boardctl-no-such-tty\n"
            "/dev/boardctl-no-such-tty\t/dev/boardctl-no-such-tty\n"
            "rfc2217://localhost:2004\tnet:localhost:2004\n"
            "socket://127.0.0.1:2004\tnet:localhost:2004\n");
  const ProcessResult refused = runProcess({kBin, "--port-claim", "telnet://h:1"});
  EXPECT_EQ(refused.exitStatus, 3);
  EXPECT_EQ(refused.out, "");
  EXPECT_NE(refused.err.find("\"telnet://\" is no kind of port"), std::string::npos) << refused.err;
  // A misspelt URL is refused as -c refuses it, never claimed as a device.
  const ProcessResult misspelt = runProcess({kBin, "--port-claim", "rfc2217//127.0.0.1:2004"});
  EXPECT_EQ(misspelt.exitStatus, 3);
  EXPECT_EQ(misspelt.out, "");
  EXPECT_NE(misspelt.err.find("did you mean rfc2217://127.0.0.1:2004"), std::string::npos)
      << misspelt.err;
}

// boardctl --list-ports names, one a line, the ports the hint for a device
// that is not there names: one lister for the hint, the user and the bash
// completion. Nothing is opened and no banner is printed.
TEST(CommandLine, ListPortsNamesThePortsTheMissingDeviceHintNames) {
  const ProcessResult listed = runProcess({kBin, "--list-ports"});
  EXPECT_EQ(listed.exitStatus, 0);
  EXPECT_EQ(listed.err, "");
  std::vector<std::string> ports;
  for (size_t at = 0; at < listed.out.size();) {
    const size_t end = listed.out.find('\n', at);
    ASSERT_NE(end, std::string::npos) << "every port ends its line: " << listed.out;
    ports.push_back(listed.out.substr(at, end - at));
    EXPECT_FALSE(ports.back().empty()) << listed.out;
    at = end + 1;
  }
  std::string shown;
  for (size_t i = 0; i < ports.size() && i < 8; ++i) shown += (i ? ", " : "") + ports[i];
  if (ports.size() > 8) shown += ", ...";
  const ProcessResult missing = runProcess({kBin, "-c", "boardctl-no-such-tty", "-q", "WAIT 0"});
  const std::string hint = "hint: there is no /dev/boardctl-no-such-tty";
  EXPECT_NE(missing.err.find(ports.empty() ? hint + ", and no serial port at all"
                                           : hint + "; serial ports here: " + shown + "\n"),
            std::string::npos)
      << missing.err << "\nlisted:\n"
      << listed.out;
}

// --help and --version as other command-line tools take them: the help
// names every option letter the scanner takes, the port forms, the
// environment and the exit statuses; the usage text stays for mistakes.
TEST(CommandLine, HelpAndVersionAnswerAsOtherToolsDo) {
  const ProcessResult help = runProcess({kBin, "--help"});
  EXPECT_EQ(help.exitStatus, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_EQ(help.out.rfind("Usage: boardctl ", 0), 0u) << help.out;
  for (const char* p = kOptionString; *p != '\0'; ++p) {
    if (*p == ':') continue;
    const std::string option = std::string("\n  -") + *p;
    EXPECT_TRUE(help.out.find(option + " ") != std::string::npos ||
                help.out.find(option + ",") != std::string::npos)
        << "-" << *p << " missing from --help";
  }
  for (const char* word :
       {"rfc2217://HOST:PORT", "tcp://HOST:PORT", "socket://HOST:PORT", "BOARDCTL_TRACE",
        "BOARDCTL_RECORD", "BOARDCTL_RECORD_LABELS", "--port-claim", "--list-ports",
        "Exit status:", "255 the port could not be opened", "man boardctl"}) {
    EXPECT_NE(help.out.find(word), std::string::npos) << word;
  }
  const ProcessResult version = runProcess({kBin, "--version"});
  EXPECT_EQ(version.exitStatus, 0);
  EXPECT_EQ(version.out, "boardctl 2.40\n");
  // Not first: an option mistake, as before.
  const ProcessResult late = runProcess({kBin, "-n", "--help"});
  EXPECT_EQ(late.exitStatus, 1);
  EXPECT_NE(late.out.find(usage()), std::string::npos) << late.out;
}

// Every file the run opens, read or written, that cannot be opened is named
// on standard error with the reason, beside the report line standard output
// has always had; the run is refused before the port with its historic
// status. Each kind of file, each way of failing.
TEST(CommandLine, AFileThatCannotBeOpenedIsNamedWithTheReason) {
  TempDir dir;
  const std::string plain = dir.write("plain.txt", "WAIT 0\n");
  const std::string folder = dir.path("folder");
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  const std::string loop = dir.path("loop");
  ASSERT_EQ(symlink(loop.c_str(), loop.c_str()), 0);
  const std::string locked = dir.write("locked.bin", "x");
  ASSERT_EQ(chmod(locked.c_str(), 0), 0);
  const std::string lockedFolder = dir.path("locked");
  ASSERT_EQ(mkdir(lockedFolder.c_str(), 0555), 0);
  const struct {
    const char* kind;
    std::string readPath;   // for the files the run reads
    std::string writePath;  // for the files it writes
    int error;
    bool asRootToo;  // false: root may open it all the same
  } kinds[] = {
      {"missing", dir.path("none.bin"), dir.path("none/out.bin"), ENOENT, true},
      {"a folder", folder, folder, EISDIR, true},
      {"under a plain file", plain + "/x", plain + "/x", ENOTDIR, true},
      {"a loop of links", loop, loop, ELOOP, true},
      {"no permission", locked, lockedFolder + "/out.bin", EACCES, false},
  };
  const struct {
    const char* role;
    std::vector<std::string> args;  // {file} stands for the file
    bool writes;
    int status;
    int folderStatus;  // a firmware folder is a file refused, as it always was
  } roles[] = {
      {"firmware", {"-uM", "{file}"}, false, 5, 11},
      {"DataFlash source", {"-w", "0x1000", "-1", "{file}"}, false, 5, 5},
      {"DataFlash image",
       {"-uA", plain, "0x1000", "-1", "{file}", "0x20000", "-1", plain},
       false,
       5,
       5},
      {"DataFlash read target", {"-r", "0x1000", "100", "{file}"}, true, 5, 5},
      {"script", {"-f", "{file}"}, false, 11, 11},
      {"script code output", {"-o", "{file}", "-f", plain}, true, 11, 11},
  };
  for (const auto& kind : kinds) {
    if (!kind.asRootToo && geteuid() == 0) {
      std::printf("[ SKIPPED  ] the row \"%s\": root opens a file of mode 0 all the same\n",
                  kind.kind);
      continue;
    }
    for (const auto& role : roles) {
      const std::string& file = role.writes ? kind.writePath : kind.readPath;
      SCOPED_TRACE(std::string(role.role) + ", " + kind.kind + ": " + file);
      std::vector<std::string> argv = {kBin, "-n", "-c", "nosuch"};
      for (const std::string& arg : role.args) argv.push_back(arg == "{file}" ? file : arg);
      const ProcessResult r = runProcess(argv);
      EXPECT_EQ(r.exitStatus, kind.error == EISDIR ? role.folderStatus : role.status) << r.out;
      EXPECT_EQ(r.err, "boardctl: cannot open \"" + file + "\"" +
                           (role.writes ? " for writing" : "") + ": " + std::strerror(kind.error) +
                           "\n")
          << r.out;
      EXPECT_EQ(r.out.find("Opening port"), std::string::npos) << "refused before the port";
    }
  }
}

// A -q line that does not parse says why on standard error; standard output
// keeps its historic lines, and the port is never opened.
TEST(CommandLine, AScriptLineThatDoesNotParseSaysWhy) {
  const struct {
    const char* line;
    const char* why;
  } cases[] = {
      {"SET FPGA SX35 0x10000 1", "FPGA register \"0x10000\" is out of its field (0 to 0xFFFF)"},
      {"WAIT", "missing argument (WAIT <milliseconds>)"},
      {"SETT 1",
       "unknown command \"SETT\" (STEP, SET, WAIT, a console command after > or ., or "
       "a comment after --)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const ProcessResult r = runProcess({kBin, "-c", "nosuch", "-q", c.line});
    EXPECT_EQ(r.exitStatus, 11);
    EXPECT_EQ(r.out, banner(std::string("-c nosuch -q ") + c.line + " ") +
                         "Failed to parse line(1)\r\n***ERROR:  Generic (errNbr=-31989)\n");
    EXPECT_EQ(r.err, std::string("boardctl: script line \"") + c.line + "\": " + c.why + "\n");
  }
}

}  // namespace
