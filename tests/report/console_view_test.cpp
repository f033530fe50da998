// The console's view of the run's account: the plain lines a pipe gets,
// byte for byte, and what a terminal gets besides.
#include "report/console_view.h"

#include <gtest/gtest.h>

#include <string>

#include "support/capture.h"

namespace {

Progress progressOf(const char* label, int64_t done, int64_t total, unsigned shown, bool padded,
                    char end = '\r') {
  Progress progress;
  progress.label = label;
  progress.done = done;
  progress.total = total;
  progress.shown = shown;
  progress.padded = padded;
  progress.end = end;
  return progress;
}

// On a pipe the line is the one the transfer has always printed, from the
// percent it counts itself, whatever the bytes say.
TEST(ConsoleViewTest, PlainProgressLinesAreTheHistoricBytes) {
  const struct {
    Progress progress;
    std::string line;
  } cases[] = {
      {progressOf("WRITE DF update", 2376, 2508, 75, true), "WRITE DF update: 075%\r"},
      {progressOf("READ DF update", 600, 600, 88, false), "READ DF update: 88%\r"},
      {progressOf("MICRO update", 0, 3200, 0, true), "MICRO update: 000%\r"},
      {progressOf("MICRO update", 3200, 3200, 100, false, '\n'), "MICRO update: 100%\n"},
      {progressOf("VERIFY DF", 132, 264, 50, true), "VERIFY DF: 050%\r"},
  };
  for (const auto& c : cases) {
    RunAccount account;
    ConsoleView console(false);
    account.addView(&console);
    account.beginStep("a transfer", StepKind::kWrite, "block");
    const std::string out = captureStdout([&] {
      account.progress(c.progress);
      account.endStep(kResultOk);
    });
    EXPECT_EQ(out, c.line);
  }
}

// What a cut-short transfer has done counts its own bytes: the fill that
// pads a block or a packet is not the file's, and a source that cannot tell
// its size (a FIFO) gets no total.
TEST(ConsoleViewTest, ACutShortTransferCountsItsOwnBytesNeverTheFill) {
  const struct {
    const char* name;
    StepKind kind;
    int64_t dataTotal;
    std::vector<std::pair<int64_t, int64_t>> units;  // bytes moved, of them the step's own
    std::string note;
  } cases[] = {
      {"DataFlash write, last block padded",
       StepKind::kWrite,
       300,
       {{132, 132}, {132, 132}},
       "264 of 300 bytes of it are written, the block under way may be cut, the rest of the "
       "range holds what it held"},
      {"DataFlash write from a FIFO",
       StepKind::kWrite,
       -1,
       {{132, 132}, {132, 40}},
       "172 bytes of it are written, the block under way may be cut, the rest of the range "
       "holds what it held"},
      {"firmware, its packet of fill acknowledged",
       StepKind::kFirmware,
       200,
       {{128, 128}, {128, 72}, {128, 0}},
       "the loader erased the application and holds 200 of 200 bytes of the new firmware: the "
       "board has no application it can start until an update completes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAccount account;
    account.beginStep("a transfer", c.kind, "block");
    account.dataTotal(c.dataTotal);
    for (const auto& unit : c.units) account.unitDone(unit.first, unit.second);
    EXPECT_EQ(ConsoleView::boardAfter(*account.currentStep()), c.note);
  }
}

// The job's end: the first failed step is named when a later job step ran
// after it; the framing (reboot, jump, completion) never counts as later.
TEST(ConsoleViewTest, TheFirstFailedStepIsNamedOnlyWhenALaterJobStepRan) {
  const struct {
    const char* name;
    std::vector<std::pair<StepKind, ResultCode>> steps;
    std::string out;
  } cases[] = {
      {"marker failed, firmware after it",
       {{StepKind::kOpen, kResultOk},
        {StepKind::kMarker, kErrWrite},
        {StepKind::kFirmware, kResultOk},
        {StepKind::kJump, kResultOk}},
       "***ERROR: First failed step: step 2\n***ERROR:  Write (errNbr=-31993)\n"},
      {"the last job step failed, the jump after it",
       {{StepKind::kOpen, kResultOk},
        {StepKind::kMarker, kResultOk},
        {StepKind::kFirmware, kErrHardware},
        {StepKind::kJump, kResultOk}},
       "***ERROR:  Hardware (errNbr=-31988)\n"},
      {"refused before the port",
       {{StepKind::kSetup, kErrBadParameter}},
       "***ERROR:  Bad parameter (errNbr=-31997)\n"},
      {"success", {{StepKind::kOpen, kResultOk}, {StepKind::kRead, kResultOk}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunAccount account;
    ConsoleView console(false);
    account.addView(&console);
    const std::string out = captureStdout([&] {
      int index = 0;
      for (const auto& step : c.steps) {
        account.step("step " + std::to_string(++index), step.first, nullptr,
                     [&] { return step.second; });
      }
      account.endJob();
      account.end();
    });
    EXPECT_EQ(out, c.out);
  }
}

RunStart startFor(const std::string& job) {
  RunStart start;
  start.port = "pts/4";
  start.job = job;
  return start;
}

TEST(ConsoleViewTest, TheVerdictSaysTheJobThePortTheTimeAndTheResult) {
  RunAccount ok;
  ok.start(startFor("DataFlash read"));
  ok.step("opening the port", StepKind::kOpen, nullptr, [] { return kResultOk; });
  ok.step("reading DataFlash", StepKind::kRead, "block", [] { return kResultOk; });
  ok.end();
  EXPECT_EQ(ConsoleView::verdict(ok), "Finished: DataFlash read on pts/4 in 0.0 s: OK");

  RunAccount failed;
  failed.start(startFor("firmware update"));
  failed.step("opening the port", StepKind::kOpen, nullptr, [] { return kResultOk; });
  failed.step("writing the PROD marker", StepKind::kMarker, "block", [] { return kErrWrite; });
  failed.step("updating", StepKind::kFirmware, "packet", [] { return kErrHardware; });
  failed.end();
  EXPECT_EQ(ConsoleView::verdict(failed),
            "Failed: firmware update on pts/4 after 0.0 s: Write, exit status 7; first failed "
            "step: writing the PROD marker");

  RunAccount refused;
  refused.start(startFor("DataFlash write"));
  refused.step("checking the inputs", StepKind::kSetup, nullptr, [] { return kErrOpen; });
  refused.end();
  EXPECT_EQ(ConsoleView::verdict(refused),
            "Refused: DataFlash write for pts/4: Open, exit status 5; nothing was sent to the "
            "board");

  RunAccount unopened;
  unopened.start(startFor("script"));
  unopened.step("opening the port", StepKind::kOpen, nullptr, [] { return kResultPortNotOpened; });
  unopened.end();
  EXPECT_EQ(ConsoleView::verdict(unopened),
            "Failed: script on pts/4 after 0.0 s: Port not opened, exit status 255; first failed "
            "step: opening the port");
}

TEST(ConsoleViewTest, DurationsReadAsSecondsThenMinutes) {
  EXPECT_EQ(ConsoleView::duration(0), "0.0 s");
  EXPECT_EQ(ConsoleView::duration(4249), "4.2 s");
  EXPECT_EQ(ConsoleView::duration(59949), "59.9 s");
  EXPECT_EQ(ConsoleView::duration(60000), "1:00");
  EXPECT_EQ(ConsoleView::duration(2705000), "45:05");
}

// On a terminal: the percent of the bytes really moved, and the time gone
// and left once the transfer shows it will take 10 s or more, measured from
// the first bytes moved (a wait before them, the loader's erase, says nothing
// of the rate). The step's start is set back to stand for the time gone.
TEST(ConsoleViewTest, ALongTransferOnATerminalShowsTheTimeGoneAndLeft) {
  RunAccount account;
  ConsoleView console(true);
  account.beginStep("updating", StepKind::kFirmware, "packet");
  AccountStep step = account.steps().back();
  const auto at = [&](int64_t msAgo) {
    step.start = Clock::now();
    step.start.monotonic.tv_sec -= msAgo / 1000;
  };
  std::string out = captureStdout([&] {
    at(2000);
    console.progressed(account, step, progressOf("MICRO update", 100, 10000, 0, true));
    at(4000);
    console.progressed(account, step, progressOf("MICRO update", 1100, 10000, 0, true));
  });
  EXPECT_EQ(out,
            "\rMICRO update:   1%\x1b[K"
            "\rMICRO update:  11%  4.0 s gone, about 17.8 s left\x1b[K");

  // A short one shows the percent alone; the step's success ends the line
  // at 100.
  account.beginStep("writing", StepKind::kWrite, "block");
  AccountStep shortStep = account.steps().back();
  out = captureStdout([&] {
    console.progressed(account, shortStep, progressOf("WRITE DF update", 1320, 2640, 50, true));
    shortStep.progressDone = 2640;
    shortStep.result = kResultOk;
    console.stepEnded(account, shortStep);
  });
  EXPECT_EQ(out, "\rWRITE DF update:  50%\x1b[K\rWRITE DF update: 100%\x1b[K\n");
}

}  // namespace
