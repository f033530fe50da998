// The run's account on the console. On a pipe or in a file the lines are
// exactly those the tool has always printed: the transfers' progress lines
// ("WRITE DF update: 045%\r"), and "***ERROR: First failed step: ..." with
// the report line when the job ends. On a terminal the person watching gets
// more: progress counted in the bytes really moved, with the time gone and
// the time left when a transfer takes longer than about 10 seconds; a
// progress line ended before anything else prints; one verdict line at the
// end (the job, the port, how long, the result in words); and, on Ctrl-C,
// SIGTERM or a hang-up, which step was cut short and what the board holds.
#pragma once

#include "report/run_account.h"

class ConsoleView : public RunView {
 public:
  // `terminal`: standard output is a terminal and gets the lines above.
  // Only one terminal view may exist at a time.
  explicit ConsoleView(bool terminal);
  ~ConsoleView() override;
  ConsoleView(const ConsoleView&) = delete;
  ConsoleView& operator=(const ConsoleView&) = delete;

  // True when standard output is a terminal.
  static bool standardOutputIsTerminal();

  // On a terminal, routes standard output and standard error through a
  // filter that ends an open progress line before any other text; call
  // once, before anything is printed. Does nothing elsewhere.
  static void filterTerminalStreams();

  void stepBegan(const RunAccount& account, const AccountStep& step) override;
  void unitDone(const RunAccount& account, const AccountStep& step) override;
  void progressed(const RunAccount& account, const AccountStep& step,
                  const Progress& progress) override;
  void stepEnded(const RunAccount& account, const AccountStep& step) override;
  void jobEnded(const RunAccount& account) override;
  void runEnded(const RunAccount& account) override;

  // The verdict line, without its line end: "Finished: ...", "Failed: ..."
  // or "Refused: ...".
  static std::string verdict(const RunAccount& account);
  // What the board holds when `step` is cut short, in words.
  static std::string boardAfter(const AccountStep& step);
  // "4.2 s" under a minute, "12:05" above.
  static std::string duration(int64_t milliseconds);

 private:
  void renderTerminalProgress(const AccountStep& step, const Progress& progress, bool final);
  void renderInterruptNote(const AccountStep* step);

  bool terminal_;
  const char* progressLabel_ = nullptr;  // of the line open on the terminal
  int64_t rateFromMs_ = -1;              // the step's first progress with bytes moved
  int64_t rateFromBytes_ = 0;
};
