/*
 * Keeps one process-wide record of a run and appends it to a file as JSON lines. All state sits in
 * `gRecord`: its descriptor is the on/off switch, and the recording calls return at once while it
 * is -1. The order is open, start line, then begin, counts and end for each step, then the end
 * line, which closes the record. Normal lines are built with `lineFor` and written by `emit`. The
 * signal handler takes a separate path: it may neither allocate nor format, so it joins texts that
 * the normal path rendered beforehand.
 */
#include "base/run_record.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/settings.h"
#include "base/sha256.h"

namespace {

constexpr int kProgressStepPercent = 5;

// Both clocks are read together because the wall clock can be set while a run is going on, which
// would falsify a duration taken from it.
struct Clock {
  timespec wall;       // for the times in the lines
  timespec monotonic;  // for the durations
};

Clock now() {
  Clock clock;
  clock_gettime(CLOCK_REALTIME, &clock.wall);
  clock_gettime(CLOCK_MONOTONIC, &clock.monotonic);
  return clock;
}

// The nanosecond part may be negative and the sum still holds: from 1.9 s to 2.1 s is 1 * 1000 -
// 800 = 200 ms.
int64_t millisecondsBetween(const timespec& from, const timespec& to) {
  return (static_cast<int64_t>(to.tv_sec) - from.tv_sec) * 1000 +
         (to.tv_nsec - from.tv_nsec) / 1000000;
}

std::string isoTime(const timespec& time) {
  // 24 characters, as in "2026-12-17T02:45:01.123Z", and the zero.
  char text[25];
  formatUtcTime(time.tv_sec, time.tv_nsec, text);
  return text;
}

// What the signal handler needs, rendered ahead as JSON text: the handler
// may only copy bytes. Two buffers, so that the one the handler reads is
// never the one being written.
class HandlerText {
 public:
  // Fills the buffer not in use, then switches the index. A signal that arrives before the switch
  // still reads the previous text whole.
  void set(const std::string& json) {
    const int next = 1 - active_.load();
    // A text that does not fit with its zero (over 8191 characters) becomes null, so the handler's
    // line stays valid JSON.
    const std::string& text = json.size() < sizeof buffers_[0] ? json : std::string("null");
    std::memcpy(buffers_[next], text.c_str(), text.size() + 1);
    active_.store(next);
  }
  const char* get() const { return buffers_[active_.load()]; }

 private:
  char buffers_[2][8192] = {"null", "null"};
  std::atomic<int> active_{0};
};

struct Step {
  int index = 0;
  std::string name;
  // Only the pointer is kept: the caller's text must live until the step's line is written.
  const char* unit = nullptr;
  Clock start;
  int64_t units = 0;
  int64_t bytes = 0;
  int64_t resends = 0;
  std::unique_ptr<Sha256> data;  // made when the step first hands data
  JsonLine findings;
  // -1 until the step has written a progress line.
  int lastProgress = -1;
  bool open = false;
};

struct Record {
  // -1 while recording is off. Atomic because the signal handler reads it.
  std::atomic<int> fd{-1};
  std::string path;
  std::string runId;
  std::string runIdJson;  // quoted, for the handler
  long pid = 0;
  Clock start;
  Step step;
  int steps = 0;
  std::string firstFailure;  // empty while no step failed
  HandlerText failedStepJson;
  HandlerText currentStepJson;
  static_assert(std::atomic<int>::is_always_lock_free, "read from a signal handler");
};

Record gRecord;

JsonLine lineFor(const char* event) {
  JsonLine line;
  line.text("event", event).text("run", gRecord.runId).number("pid", gRecord.pid);
  line.text("time", isoTime(now().wall));
  return line;
}

// True when the file behind `fd` ends in the middle of a line: a run under
// a size limit or on a full disk had its last line cut. The next line then
// starts on a line of its own, so that the cut one stays a bad line alone
// and never takes a good one with it. Only reads (fstat, pread): safe in a
// signal handler. False for what is not a regular file, or cannot be read.
bool endsInACutLine(int fd) {
  struct stat status;
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_size == 0) return false;
  char last = '\n';
  // On a descriptor opened for writing only, pread fails, and the file counts as ending in a whole
  // line.
  return pread(fd, &last, 1, status.st_size - 1) == 1 && last != '\n';
}

// One line in one write; a failure ends the record (the run goes on).
void emit(const JsonLine& line) {
  const int fd = gRecord.fd.load();
  if (fd < 0) return;
  // The repairing newline travels in the same write as the line, so no other run's line can fall
  // between them.
  const std::string text = (endsInACutLine(fd) ? "\n" : "") + line.object() + "\n";
  ssize_t written;
  do {
    written = write(fd, text.data(), text.size());
  } while (written < 0 && errno == EINTR);
  // A short write is not continued: the rest would need a second write, and another run sharing
  // the file could append in between.
  if (written == static_cast<ssize_t>(text.size())) return;
  const char* why = written < 0 ? std::strerror(errno) : "the line was cut";
  std::fprintf(stderr, "boardctl: cannot write the run record %s: %s; recording stops\n",
               gRecord.path.c_str(), why);
  // Comes after the message, since it clears the path printed there. It also resets the current
  // step, so callers must be done with the step before they emit.
  stopRunRecord();
}

std::string hostName() {
  // Zero-filled and offered one byte short, so that a name cut by the system still ends with a
  // zero.
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Appends text or an unsigned number to a fixed buffer: the signal handler
// cannot use the formatting functions.
class SafeText {
 public:
  // Stops silently when the buffer is full; `full` tells the caller afterwards.
  void add(const char* text) {
    while (*text != '\0' && length_ + 1 < sizeof buffer_) buffer_[length_++] = *text++;
    buffer_[length_] = '\0';
  }
  void add(uint64_t value) {
    char digits[24];
    int count = 0;
    // Digits come out lowest first (130 gives 0, 3, 1) and are turned round below. The loop tests
    // at its end so that 0 still yields one digit.
    do {
      digits[count++] = static_cast<char>('0' + value % 10);
      value /= 10;
    } while (value != 0);
    char reversed[24];
    for (int i = 0; i < count; ++i) reversed[i] = digits[count - 1 - i];
    reversed[count] = '\0';
    add(reversed);
  }
  const char* text() const { return buffer_; }
  size_t length() const { return length_; }
  bool full() const { return length_ + 1 >= sizeof buffer_; }

 private:
  // Holds two handler texts of up to 8191 characters each, with some 4 KB left for the run
  // identifier and the fixed fields.
  char buffer_[20480];
  size_t length_ = 0;
};

const char* signalName(int signalNumber) {
  switch (signalNumber) {
    case SIGINT:
      return "SIGINT";
    case SIGTERM:
      return "SIGTERM";
    case SIGHUP:
      return "SIGHUP";
    default:
      return "signal";
  }
}

}  // namespace

void formatUtcTime(int64_t seconds, long nanoseconds, char out[25]) {
  // Days to the civil date in the proleptic Gregorian calendar (H. Hinnant's
  // days_from_civil, inverted): no gmtime, which a signal handler may not call.
  int64_t days = seconds / 86400;
  // Division truncates towards zero, so times before 1970 need a borrow: second -1 becomes day -1,
  // second 86399, which is 1969-12-31T23:59:59.
  int64_t secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  // Counts days from 0000-03-01 instead of 1970-01-01. With years that begin in March the leap day
  // falls last and shifts no other month. Day 0 becomes 719468: era 4, year 369 of the era, day
  // 306 of that year, hence 1 January 1970.
  days += 719468;
  // An era is 400 years, or 146097 days. The adjustment makes the division round down for negative
  // days too.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  // Takes out the leap days passed so far, so that dividing by 365 gives the year.
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  // Months count from March as 0; five of them in a row, March to July, have 153 days.
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  const int64_t fields[] = {year,
                            month,
                            day,
                            secondOfDay / 3600,
                            secondOfDay / 60 % 60,
                            secondOfDay % 60,
                            nanoseconds / 1000000};
  const int widths[] = {4, 2, 2, 2, 2, 2, 3};
  const char separators[] = {'-', '-', 'T', ':', ':', '.', 'Z'};
  int at = 0;
  for (int field = 0; field < 7; ++field) {
    int64_t value = fields[field] < 0 ? 0 : fields[field];
    // Fills each field from its right end, which pads with zeros: 7 ms becomes "007".
    for (int digit = widths[field] - 1; digit >= 0; --digit) {
      out[at + digit] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    at += widths[field];
    out[at++] = separators[field];
  }
  out[at] = '\0';
}

bool startRunRecordFromEnvironment(std::string* why) {
  // A record already open is kept, and the environment is not read again.
  if (gRecord.fd.load() >= 0) return true;
  const char* path = std::getenv("BOARDCTL_RECORD");
  if (path == nullptr || *path == '\0') return true;
  // Read access only to see whether the file ends in a cut line; a file we
  // may only write is recorded into all the same.
  constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
  int fd = open(path, O_RDWR | kFlags, 0644);
  // EACCES is what a file without read permission gives; writing alone is enough to record.
  if (fd < 0 && (errno == EACCES || errno == EISDIR || errno == ENXIO)) {
    fd = open(path, O_WRONLY | kFlags, 0644);
  }
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  gRecord.path = path;
  gRecord.pid = static_cast<long>(getpid());
  gRecord.start = now();
  // Host, process id and start in milliseconds: host "st1", process 42, started at 1700000000.123
  // s gives "st1-42-1700000000123".
  gRecord.runId = hostName() + "-" + std::to_string(gRecord.pid) + "-" +
                  std::to_string(static_cast<int64_t>(gRecord.start.wall.tv_sec) * 1000 +
                                 gRecord.start.wall.tv_nsec / 1000000);
  gRecord.runIdJson = jsonQuoted(gRecord.runId);
  gRecord.steps = 0;
  gRecord.firstFailure.clear();
  gRecord.failedStepJson.set("null");
  gRecord.currentStepJson.set("null");
  gRecord.step = Step();
  // Stored last: a handler that sees a valid descriptor then finds the identifier, the start time
  // and both texts ready.
  gRecord.fd.store(fd);
  return true;
}

bool runRecordOn() { return gRecord.fd.load() >= 0; }

const std::string& runRecordPath() { return gRecord.path; }

void recordRunStart(const std::string& port, const std::string& mode,
                    const std::vector<std::string>& arguments,
                    const std::vector<RecordedInput>& inputs, bool verify) {
  if (!runRecordOn()) return;
  std::vector<JsonLine> files;
  for (const RecordedInput& input : inputs) {
    // Reads the files now, after the run's start time was taken, so the duration on the end line
    // includes the hashing.
    const FileDigest digest = digestFile(input.name.c_str());
    JsonLine file;
    file.text("role", input.role).text("name", input.name);
    if (digest.regular) {
      file.number("size", digest.size).text("sha256", digest.sha256);
    } else {
      // What is not a regular file keeps both fields as null, with the reason in a note.
      file.null("size").null("sha256").text("note", digest.problem);
    }
    files.push_back(file);
  }
  JsonLine line = lineFor("start");
  line.text("tool", "boardctl").text("version", version).text("host", hostName());
  line.text("port", port).text("mode", mode).texts("arguments", arguments);
  line.boolean("verify", verify).objects("inputs", files);
  emit(line);
}

void recordStepBegin(const std::string& name, const char* unit) {
  if (!runRecordOn()) return;
  Step& step = gRecord.step;
  // Discards whatever the previous step held. A step still open gets no line, so `recordStepEnd`
  // has to come first.
  step = Step();
  step.index = ++gRecord.steps;
  step.name = name;
  step.unit = unit;
  step.start = now();
  step.open = true;
  gRecord.currentStepJson.set(jsonQuoted(name));
}

// Counts go to the latest step even after its end; those are lost, because its line is already
// written.
void recordUnitDone(int64_t bytes) {
  if (!runRecordOn()) return;
  ++gRecord.step.units;
  gRecord.step.bytes += bytes;
}

void recordResend() {
  if (runRecordOn()) ++gRecord.step.resends;
}

void recordStepData(const uint8_t* bytes, size_t count) {
  if (!runRecordOn()) return;
  // Made on first use, so a step that moved no data has no "sha256" field rather than the hash of
  // nothing.
  if (gRecord.step.data == nullptr) gRecord.step.data = std::make_unique<Sha256>();
  gRecord.step.data->update(bytes, count);
}

void recordStepNumber(const char* key, int64_t value) {
  if (runRecordOn()) gRecord.step.findings.number(key, value);
}

void recordProgress(int64_t done, int64_t total) {
  // A total of 0 or less has no percentage and would break the division below.
  if (!runRecordOn() || total <= 0 || !gRecord.step.open) return;
  const int percent = static_cast<int>(done * 100 / total);
  Step& step = gRecord.step;
  // The first call writes a line whatever the percentage. After 10, 14 is skipped and 15 written.
  // 100 is written even right after 97, but not twice.
  if (step.lastProgress >= 0 && percent < step.lastProgress + kProgressStepPercent &&
      !(percent == 100 && step.lastProgress != 100)) {
    return;
  }
  step.lastProgress = percent;
  JsonLine line = lineFor("progress");
  line.number("step", step.index).text("name", step.name).number("percent", percent);
  line.number("done", done).number("total", total);
  emit(line);
}

void recordStepEnd(ResultCode result) {
  if (!runRecordOn() || !gRecord.step.open) return;
  Step& step = gRecord.step;
  const Clock end = now();
  // Only the first failure is kept. Any result but 0 counts, warnings included.
  if (result != kResultOk && gRecord.firstFailure.empty()) {
    gRecord.firstFailure = step.name;
    gRecord.failedStepJson.set(jsonQuoted(step.name));
  }
  JsonLine line = lineFor("step");
  line.number("step", step.index).text("name", step.name);
  line.text("start", isoTime(step.start.wall)).text("end", isoTime(end.wall));
  line.number("duration_ms", millisecondsBetween(step.start.monotonic, end.monotonic));
  // `resultWord` has no word for success and would answer "Unknown" for 0.
  line.number("result", result)
      .text("result_word", result == kResultOk ? "OK" : resultWord(result));
  line.textOrNull("unit", step.unit).number("units", step.units).number("bytes", step.bytes);
  line.number("resends", step.resends);
  if (step.data != nullptr) line.text("sha256", step.data->hex());
  line.append(step.findings);
  // Closed before the line goes out: a second call then writes nothing, and a signal during the
  // write no longer names this step as interrupted.
  step.open = false;
  gRecord.currentStepJson.set("null");
  emit(line);
}

void recordRunEnd(int exitStatus, ResultCode result, const char* outcome) {
  if (!runRecordOn()) return;
  // A step left open gets its line first, with the result of the run.
  if (gRecord.step.open) recordStepEnd(result);
  const Clock end = now();
  JsonLine line = lineFor("end");
  line.number("exit_status", exitStatus).text("outcome", outcome);
  line.number("result", result)
      .text("result_word", result == kResultOk ? "OK" : resultWord(result));
  if (gRecord.firstFailure.empty()) {
    line.null("first_failed_step");
  } else {
    line.text("first_failed_step", gRecord.firstFailure);
  }
  line.number("steps", gRecord.steps);
  line.number("duration_ms", millisecondsBetween(gRecord.start.monotonic, end.monotonic));
  emit(line);
  // After this a signal finds no descriptor and adds no second end line.
  stopRunRecord();
}

void recordInterruptedEnd(int signalNumber) {
  const int fd = gRecord.fd.load();
  if (fd < 0) return;
  timespec wall;
  timespec monotonic;
  clock_gettime(CLOCK_REALTIME, &wall);
  clock_gettime(CLOCK_MONOTONIC, &monotonic);
  char time[25];
  formatUtcTime(wall.tv_sec, wall.tv_nsec, time);
  static SafeText line;  // one handler runs at a time: the others are blocked
  line = SafeText();
  line.add("{\"event\":\"end\",\"run\":");
  line.add(gRecord.runIdJson.c_str());
  line.add(",\"pid\":");
  line.add(static_cast<uint64_t>(gRecord.pid));
  line.add(",\"time\":\"");
  line.add(time);
  line.add("\",\"exit_status\":");
  // The status a shell shows for a process ended by a signal: SIGINT (2) gives 130.
  line.add(static_cast<uint64_t>(128 + signalNumber));
  line.add(",\"outcome\":\"interrupted\",\"signal\":\"");
  line.add(signalName(signalNumber));
  line.add("\",\"interrupted_step\":");
  // Already JSON, either a quoted name or null, so no quotes are added here.
  line.add(gRecord.currentStepJson.get());
  line.add(",\"first_failed_step\":");
  line.add(gRecord.failedStepJson.get());
  line.add(",\"duration_ms\":");
  const int64_t elapsed = millisecondsBetween(gRecord.start.monotonic, monotonic);
  line.add(static_cast<uint64_t>(elapsed < 0 ? 0 : elapsed));
  line.add("}\n");
  if (line.full()) return;  // cannot happen with the handler texts' bound
  if (endsInACutLine(fd)) {
    ssize_t ended;
    do {
      ended = write(fd, "\n", 1);
    } while (ended < 0 && errno == EINTR);
  }
  // The record is not closed afterwards: `stopRunRecord` resets strings and the step, which can
  // free memory, and a handler may not do that.
  ssize_t written;
  do {
    written = write(fd, line.text(), line.length());
  } while (written < 0 && errno == EINTR);
}

void stopRunRecord() {
  // Taken out of the record before it is closed, so that a signal in between cannot write to a
  // closed descriptor. A second call finds -1 and closes nothing.
  const int fd = gRecord.fd.exchange(-1);
  if (fd >= 0) close(fd);
  gRecord.path.clear();
  gRecord.step = Step();
}
