// -R: taking up a DataFlash write that an earlier run left unfinished, from
// what the run record proves of it (base/resume_lookup.h). Decided before the
// port is opened: a resume the record cannot prove is refused, and the board
// is not touched.
#pragma once

#include <string>
#include <vector>

#include "base/report.h"
#include "cli/options.h"
#include "report/record_labels.h"

// The name of the write step of DataFlash image `index` (from 0) of the run:
// "writing DataFlash (FILE at 0xADDR)" for -w, "writing DataFlash image N
// (...)" for the updates.
std::string imageStepName(const RunState& state, int index);

// With state.resume, after the inputs are checked: reads the record that
// BOARDCTL_RESUME_RECORD names, else BOARDCTL_RECORD's. Refuses -R outside
// -w, -uA and -uN, without either variable or with one that names no
// regular file (kErrBadParameter), a FIFO source
// (kErrBadParameter), a record that cannot be read (kErrOpen), and every
// resume the record does not prove (kErrGeneric), each with one "***ERROR"
// line saying why; else fills state.resumePlan and prints what it takes up.
// `selfRun` is this run's identifier in the record. 0 without -R.
ResultCode checkResume(RunState& state, const std::vector<RecordLabel>& labels,
                       const std::string& selfRun);
