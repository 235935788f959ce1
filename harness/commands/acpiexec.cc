/*
 * Gets the integers that DSDT paths evaluate to from an acpiexec child process. EvaluateAml checks
 * the paths, joins them into one batch, writes the table into a private directory and has Run
 * start the child with its output going to a file there. IntegerAfter then picks each path's value
 * out of that text. A path without an integer is a result with no value, while a child that cannot
 * run or load the table fails the whole call.
 */
#include "harness/commands/acpiexec.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "sim/file_io.h"

namespace harness {
namespace {

constexpr auto kTimeLimit = std::chrono::seconds(30);

// A directory only this user can enter, removed with what it holds when the object goes.
class PrivateTempDir {
 public:
  // mkdtemp rewrites the X's in place, hence the writable, null-terminated copy. On failure path_
  // stays empty, which the caller tests and the destructor skips.
  PrivateTempDir() {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base == '/' ? base : "/tmp") + "/iioinit-acpiexec-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (::mkdtemp(buffer.data()) != nullptr) path_ = buffer.data();  // mkdtemp makes it 0700
  }
  ~PrivateTempDir() {
    if (path_.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // A copy would own the same path, and the first of the two to go would delete the directory
  // under the other.
  PrivateTempDir(const PrivateTempDir&) = delete;
  PrivateTempDir& operator=(const PrivateTempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Runs argv[0] (found on PATH) with stdin from /dev/null and stdout and stderr into `output`.
// Returns the exit status, or -1 with *error.
int Run(const std::vector<std::string>& args, const std::string& output, std::string* error) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // O_EXCL refuses a file that already exists. O_CLOEXEC closes this descriptor at exec, while the
  // dup2 copies on 1 and 2 do not inherit the flag and stay open.
  const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (out < 0) {
    *error = "cannot create " + output + ": " + std::strerror(errno);
    return -1;
  }
  const pid_t child = ::fork();
  if (child < 0) {
    ::close(out);
    *error = std::string("fork: ") + std::strerror(errno);
    return -1;
  }
  if (child == 0) {
    const int in = ::open("/dev/null", O_RDONLY);
    // _exit leaves the stdio buffers and exit handlers inherited from the parent alone. 126 means
    // the set-up failed, 127 that exec did, as in a shell.
    if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(126);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out);
  const auto deadline = std::chrono::steady_clock::now() + kTimeLimit;
  int status = 0;
  for (;;) {
    // WNOHANG returns at once while the child runs, so the loop can watch the deadline between
    // naps of 5 ms.
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child) break;
    if (done < 0 && errno != EINTR) {
      *error = std::string("waitpid: ") + std::strerror(errno);
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      (void)::waitpid(child, &status, 0);
      *error = args[0] + " took longer than " + std::to_string(kTimeLimit.count()) + " s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 127) {
    *error = args[0] + " could not be run (is acpica-tools installed?)";
    return -1;
  }
  // A child ended by signal 11 gives 139, so -1 stays free for failures of Run itself.
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The value printed after "Evaluation of PATH returned ..." in acpiexec's output, as
// "  [Integer] = 000000000000000F".
std::optional<uint64_t> IntegerAfter(const std::string& output, const std::string& path) {
  const std::string start = "Evaluating " + path + "\n";
  const size_t at = output.find(start);
  if (at == std::string::npos) return std::nullopt;
  // Cutting the block at the next path keeps a path that returned nothing from taking its
  // neighbour's integer.
  const size_t next = output.find("\nEvaluating ", at + start.size());
  const std::string block = output.substr(at, next == std::string::npos ? std::string::npos : next - at);
  if (block.find("Evaluation of " + path + " returned") == std::string::npos) return std::nullopt;
  const size_t integer = block.find("[Integer] = ");
  if (integer == std::string::npos) return std::nullopt;
  // "[Integer] = " is 12 characters long, and a 64-bit value prints as 16 hex digits:
  // 000000000000000F gives 15.
  const std::string digits = block.substr(integer + 12, 16);
  char* end = nullptr;
  const unsigned long long value = std::strtoull(digits.c_str(), &end, 16);
  if (end == digits.c_str()) return std::nullopt;
  return value;
}

// Paths are names the harness makes from four-character name segments; refuse anything else so
// that nothing outside can add a command to the batch.
bool SafePath(const std::string& path) {
  if (path.empty()) return false;
  for (char c : path) {
    if (!(c == '\\' || c == '.' || c == '_' || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

}  // namespace

bool EvaluateAml(const std::vector<uint8_t>& dsdt, const std::vector<std::string>& paths,
                 std::vector<AmlEvaluation>* results, std::string* error) {
  results->clear();
  std::string batch;
  for (const std::string& path : paths) {
    if (!SafePath(path)) {
      *error = "not an ACPI name path: " + path;
      return false;
    }
    // Two paths \A and \B give "evaluate \A; evaluate \B", one child for all of them.
    batch += (batch.empty() ? "" : "; ") + std::string("evaluate ") + path;
  }
  PrivateTempDir dir;
  if (dir.path().empty()) {
    *error = std::string("cannot create a temporary directory: ") + std::strerror(errno);
    return false;
  }
  const std::string table = dir.path() + "/dsdt.aml";
  const std::string output = dir.path() + "/acpiexec.out";
  if (!sim::WriteFileChecked(table, dsdt, error)) return false;
  const int status = Run({"acpiexec", "-b", batch, table}, output, error);
  if (status < 0) return false;
  std::ifstream in(output, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  const std::string out = text.str();
  // The text decides whether the table loaded; the exit status only goes into the message.
  if (out.find("Evaluating ") == std::string::npos) {
    *error = "acpiexec did not load the table (exit status " + std::to_string(status) + ")";
    return false;
  }
  for (const std::string& path : paths) results->push_back({path, IntegerAfter(out, path)});
  return true;
}

}  // namespace harness
