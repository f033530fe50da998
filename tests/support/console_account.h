// An account for tests that call a transfer directly: one open step, and
// the plain console view, so the transfer's progress lines print as they do
// on a pipe. Converts to the account the transfers take, also as a
// temporary: flashMicro(ConsoleAccount()).
#pragma once

#include "report/console_view.h"
#include "report/run_account.h"

class ConsoleAccount {
 public:
  explicit ConsoleAccount(StepKind kind = StepKind::kWrite) {
    account_.addView(&console_);
    account_.beginStep("the transfer under test", kind, "block");
  }
  operator RunAccount&() { return account_; }
  RunAccount& account() { return account_; }
  const AccountStep& step() const { return account_.steps().back(); }

 private:
  ConsoleView console_{false};
  RunAccount account_;
};
