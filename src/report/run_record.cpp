#include "report/run_record.h"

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

#include "base/settings.h"
#include "report/sha256.h"

namespace {

constexpr int kProgressStepPercent = 5;
constexpr int64_t kAckedBlockBytes = 132;  // a DataFlash write's block

// The record the interrupt handler writes the end line to: the last one
// opened, while it is open.
std::atomic<RunRecord*> gInterruptible{nullptr};

std::string isoTime(const timespec& time) {
  char text[25];
  formatUtcTime(time.tv_sec, time.tv_nsec, text);
  return text;
}

void setJson(SignalSafeText* text, const std::string& json) {
  text->set(json.c_str(), json.size());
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
  return pread(fd, &last, 1, status.st_size - 1) == 1 && last != '\n';
}

// Appends one line: a line end first when the file ends in a cut line, then
// `text` in one write. Runs that share the file take an exclusive lock on it
// for this: the file's size grows while another run's line is being written
// (page by page), and a look at its last byte then would take that line for a
// cut one. Where the file takes no lock, the line goes out all the same. Only
// fcntl, fstat, pread and write: safe in a signal handler. Returns what the
// line's write returned.
ssize_t appendLine(int fd, const char* text, size_t size) {
  struct flock lock = {};
  lock.l_type = F_WRLCK;
  lock.l_whence = SEEK_SET;  // start 0, length 0: the whole file
  int locked;
  do {
    locked = fcntl(fd, F_SETLKW, &lock);
  } while (locked == -1 && errno == EINTR);
  if (endsInACutLine(fd)) {
    ssize_t ended;
    do {
      ended = write(fd, "\n", 1);
    } while (ended < 0 && errno == EINTR);
  }
  ssize_t written;
  do {
    written = write(fd, text, size);
  } while (written < 0 && errno == EINTR);
  if (locked == 0) {
    const int error = errno;
    lock.l_type = F_UNLCK;
    fcntl(fd, F_SETLK, &lock);
    errno = error;
  }
  return written;
}

std::string hostName() {
  char name[256] = {};
  if (gethostname(name, sizeof name - 1) != 0) return "";
  return name;
}

// Appends text or an unsigned number to a fixed buffer: the signal handler
// cannot use the formatting functions.
class SafeText {
 public:
  void add(const char* text) {
    while (*text != '\0' && length_ + 1 < sizeof buffer_) buffer_[length_++] = *text++;
    buffer_[length_] = '\0';
  }
  void add(uint64_t value) {
    char digits[24];
    int count = 0;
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
  char buffer_[4 * SignalSafeText::kCapacity];
  size_t length_ = 0;
};

JsonLine labelsOf(const RunStart& start) {
  JsonLine labels;
  for (const RunLabel& label : start.labels) labels.text(label.key.c_str(), label.value);
  return labels;
}

}  // namespace

void formatUtcTime(int64_t seconds, long nanoseconds, char out[25]) {
  // Days to the civil date in the proleptic Gregorian calendar (H. Hinnant's
  // days_from_civil, inverted): no gmtime, which a signal handler may not call.
  int64_t days = seconds / 86400;
  int64_t secondOfDay = seconds % 86400;
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra =
      (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;
  const int64_t day = dayOfYear - (153 * monthIndex + 2) / 5 + 1;
  const int64_t month = monthIndex < 10 ? monthIndex + 3 : monthIndex - 9;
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
    for (int digit = widths[field] - 1; digit >= 0; --digit) {
      out[at + digit] = static_cast<char>('0' + value % 10);
      value /= 10;
    }
    at += widths[field];
    out[at++] = separators[field];
  }
  out[at] = '\0';
}

RunRecord::RunRecord() = default;

RunRecord::~RunRecord() { close(); }

bool RunRecord::openFromEnvironment(std::string* why) {
  if (isOn()) return true;
  const char* path = std::getenv("BOARDCTL_RECORD");
  if (path == nullptr || *path == '\0') return true;
  return open(path, why);
}

bool RunRecord::open(const std::string& path, std::string* why) {
  close();
  // Read access only to see whether the file ends in a cut line; a file we
  // may only write is recorded into all the same.
  constexpr int kFlags = O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY;
  int fd = ::open(path.c_str(), O_RDWR | kFlags, 0644);
  if (fd < 0 && (errno == EACCES || errno == EISDIR || errno == ENXIO)) {
    fd = ::open(path.c_str(), O_WRONLY | kFlags, 0644);
  }
  if (fd < 0) {
    *why = std::strerror(errno);
    return false;
  }
  path_ = path;
  pid_ = static_cast<long>(getpid());
  const Clock start = Clock::now();
  runId_ =
      hostName() + "-" + std::to_string(pid_) + "-" +
      std::to_string(static_cast<int64_t>(start.wall.tv_sec) * 1000 + start.wall.tv_nsec / 1000000);
  runIdJson_ = jsonQuoted(runId_);
  startMonotonic_ = start.monotonic;
  lastProgress_ = -1;
  setJson(&failedStepJson_, "null");
  setJson(&currentStepJson_, "null");
  setJson(&labelsJson_, "null");
  fd_.store(fd);
  gInterruptible.store(this);
  addInterruptHook(&RunRecord::writeInterruptedEnd);
  return true;
}

void RunRecord::close() {
  RunRecord* self = this;
  gInterruptible.compare_exchange_strong(self, nullptr);
  const int fd = fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  path_.clear();
}

JsonLine RunRecord::lineFor(const char* event) const {
  JsonLine line;
  line.text("event", event).text("run", runId_).number("pid", pid_);
  line.text("time", isoTime(Clock::now().wall));
  return line;
}

// One line in one write; a failure ends the record (the run goes on).
void RunRecord::emit(const JsonLine& line) {
  const int fd = fd_.load();
  if (fd < 0) return;
  const std::string text = line.object() + "\n";
  const ssize_t written = appendLine(fd, text.data(), text.size());
  if (written == static_cast<ssize_t>(text.size())) return;
  const char* why = written < 0 ? std::strerror(errno) : "the line was cut";
  std::fprintf(stderr, "boardctl: cannot write the run record %s: %s; recording stops\n",
               path_.c_str(), why);
  close();
}

void RunRecord::runStarted(const RunAccount& account) {
  if (!isOn()) return;
  const RunStart& start = account.runStart();
  std::vector<JsonLine> files;
  for (const AccountInput& input : start.inputs) {
    JsonLine file;
    file.text("role", input.role).text("name", input.name);
    if (!input.format.empty()) file.text("format", input.format);
    if (input.extent >= 0) {
      file.number("address", input.address).number("length", input.length);
      file.number("extent", input.extent);
    }
    if (!input.sha256.empty()) {
      // Read whole by the run itself (a firmware file, a FIFO's too).
      file.number("size", input.size).text("sha256", input.sha256);
    } else {
      const FileDigest digest = digestFile(input.name.c_str());
      if (digest.regular) {
        file.number("size", digest.size).text("sha256", digest.sha256);
      } else {
        file.null("size").null("sha256").text("note", digest.problem);
      }
    }
    if (input.signatureChecked) {
      if (input.signatureProblem.empty()) {
        JsonLine signer;
        signer.text("subject", input.signerSubject).text("sha256", input.signerSha256);
        file.nested("signer", signer);
      } else {
        file.null("signer").text("signature_refused", input.signatureProblem);
      }
    }
    files.push_back(file);
  }
  JsonLine line = lineFor("start");
  line.text("tool", "boardctl").text("version", version).text("host", hostName());
  line.text("port", start.port);
  if (!start.portClaim.empty()) line.texts("port_claim", start.portClaim);
  line.textOrNull("device", start.device.empty() ? nullptr : start.device.c_str());
  line.text("mode", start.mode).texts("arguments", start.arguments);
  if (start.resume) line.boolean("resume", true);
  line.boolean("verify", start.verify).objects("inputs", files);
  if (!start.labels.empty()) {
    const JsonLine labels = labelsOf(start);
    line.nested("labels", labels);
    setJson(&labelsJson_, labels.object());
  }
  emit(line);
}

void RunRecord::stepBegan(const RunAccount& /*account*/, const AccountStep& step) {
  lastProgress_ = -1;
  if (isOn()) setJson(&currentStepJson_, jsonQuoted(step.name));
  keepAckedExtent(step);
}

// What the interrupt handler files of the step under way: a DataFlash
// write's image and the blocks the board has acknowledged so far.
void RunRecord::keepAckedExtent(const AccountStep& step) {
  ackedBlocks_.store(step.ackedBlocks());
  writingImage_.store(step.open && step.kind == StepKind::kWrite ? step.image : 0);
}

void RunRecord::unitDone(const RunAccount& /*account*/, const AccountStep& step) {
  keepAckedExtent(step);
}

void RunRecord::writeExtent(const RunAccount& /*account*/, const AccountStep& step) {
  keepAckedExtent(step);
}

void RunRecord::emitProgress(const AccountStep& step, int percent, int64_t done, int64_t total) {
  lastProgress_ = percent;
  JsonLine line = lineFor("progress");
  line.number("step", step.index).text("name", step.name).number("percent", percent);
  line.number("done", done).number("total", total);
  emit(line);
}

void RunRecord::progressed(const RunAccount& /*account*/, const AccountStep& step,
                           const Progress& progress) {
  if (!isOn() || progress.total <= 0) return;
  const int percent = static_cast<int>(progress.done * 100 / progress.total);
  if (lastProgress_ >= 0 && percent < lastProgress_ + kProgressStepPercent &&
      !(percent == 100 && lastProgress_ != 100)) {
    return;
  }
  emitProgress(step, percent, progress.done, progress.total);
}

void RunRecord::stepEnded(const RunAccount& account, const AccountStep& step) {
  if (!isOn()) return;
  // A step that succeeded ends its progress at 100: a source that ended
  // before its length (a FIFO) moved all there was, and that is its total.
  if (step.result == kResultOk && step.progressTotal > 0 && lastProgress_ != 100) {
    emitProgress(step, 100, step.progressDone, step.progressDone);
  }
  const AccountStep* failed = account.firstFailure();
  if (failed == &step) setJson(&failedStepJson_, jsonQuoted(step.name));
  JsonLine line = lineFor("step");
  line.number("step", step.index).text("name", step.name);
  line.text("start", isoTime(step.start.wall)).text("end", isoTime(step.end.wall));
  line.number("duration_ms", millisecondsBetween(step.start.monotonic, step.end.monotonic));
  line.number("result", step.result).text("result_word", RunAccount::wordOf(step.result));
  line.textOrNull("unit", step.unit).number("units", step.units).number("bytes", step.bytes);
  line.number("resends", step.resends);
  if (step.kind == StepKind::kWrite && step.image > 0) fileWriteExtent(step, &line);
  if (!step.fileDigest.empty()) {
    line.text("sha256", step.fileDigest);
  } else if (step.fileData != nullptr) {
    line.text("sha256", step.fileData->hex());
  }
  if (!step.fileFormat.empty()) line.text("format", step.fileFormat);
  if (step.sentData != nullptr) line.text("sent_sha256", step.sentData->hex());
  for (const auto& finding : step.findings) line.number(finding.first, finding.second);
  if (!step.tls.version.empty()) {
    JsonLine tls;
    tls.text("version", step.tls.version).text("cipher", step.tls.cipher);
    tls.text("server_sha256", step.tls.serverSha256);
    line.nested("tls", tls);
  }
  setJson(&currentStepJson_, "null");
  writingImage_.store(0);
  emit(line);
}

// A DataFlash write's line says which image it wrote and exactly how far the
// board acknowledged it, so that a later run can take up a write that did not
// complete; and, when it took one up itself, from where and from which run.
void RunRecord::fileWriteExtent(const AccountStep& step, JsonLine* line) {
  line->number("image", step.image);
  line->number("acked_blocks", step.ackedBlocks());
  line->number("acked_bytes", step.ackedBlocks() * kAckedBlockBytes);
  if (!step.resume.completedBy.empty()) {
    line->text("completed_by", step.resume.completedBy);
  } else if (!step.resume.run.empty()) {
    JsonLine resumed;
    resumed.text("run", step.resume.run).number("from_block", step.firstBlock);
    resumed.number("confirmed_blocks", step.resume.confirmed);
    resumed.number("rewritten_blocks", step.resume.rewritten);
    line->nested("resumed", resumed);
  }
}

void RunRecord::runEnded(const RunAccount& account) {
  if (!isOn()) return;
  const ResultCode result = account.result();
  JsonLine line = lineFor("end");
  line.number("exit_status", account.exitStatus()).text("outcome", account.outcome());
  line.number("result", result).text("result_word", RunAccount::wordOf(result));
  const AccountStep* failed = account.firstFailure();
  if (failed == nullptr) {
    line.null("first_failed_step");
  } else {
    line.text("first_failed_step", failed->name);
  }
  line.number("steps", static_cast<int64_t>(account.steps().size()));
  line.number("duration_ms",
              millisecondsBetween(account.startTime().monotonic, account.endTime().monotonic));
  if (!account.runStart().labels.empty()) line.nested("labels", labelsOf(account.runStart()));
  emit(line);
  close();
}

void RunRecord::writeInterruptedEnd(int signalNumber) {
  RunRecord* record = gInterruptible.load();
  if (record != nullptr) record->interruptedEnd(signalNumber);
}

void RunRecord::interruptedEnd(int signalNumber) {
  const int fd = fd_.load();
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
  line.add(runIdJson_.c_str());
  line.add(",\"pid\":");
  line.add(static_cast<uint64_t>(pid_));
  line.add(",\"time\":\"");
  line.add(time);
  line.add("\",\"exit_status\":");
  line.add(static_cast<uint64_t>(128 + signalNumber));
  line.add(",\"outcome\":\"interrupted\",\"signal\":\"");
  line.add(signalName(signalNumber));
  line.add("\",\"interrupted_step\":");
  line.add(currentStepJson_.get());
  const int image = writingImage_.load();
  if (image > 0) {
    line.add(",\"interrupted_image\":");
    line.add(static_cast<uint64_t>(image));
    const int64_t acked = ackedBlocks_.load();
    line.add(",\"acked_blocks\":");
    line.add(static_cast<uint64_t>(acked));
    line.add(",\"acked_bytes\":");
    line.add(static_cast<uint64_t>(acked * kAckedBlockBytes));
  }
  line.add(",\"first_failed_step\":");
  line.add(failedStepJson_.get());
  line.add(",\"duration_ms\":");
  const int64_t elapsed = millisecondsBetween(startMonotonic_, monotonic);
  line.add(static_cast<uint64_t>(elapsed < 0 ? 0 : elapsed));
  const char* labels = labelsJson_.get();
  if (std::strcmp(labels, "null") != 0) {
    line.add(",\"labels\":");
    line.add(labels);
  }
  line.add("}\n");
  if (line.full()) return;  // cannot happen with the handler texts' bound
  appendLine(fd, line.text(), line.length());
}
