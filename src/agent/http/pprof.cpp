// The run-time profiling routes under "/debug/pprof/".
//
// What each gives:
//   /                 an index page of the routes below
//   cmdline           the command line, its words separated by NUL bytes
//   profile?seconds=N a CPU profile of the whole process over N seconds
//                     (default 30) in the CPU profiler's format, which
//                     google-pprof reads; one profile at a time, given up
//                     when its client goes away
//   heap              the allocator's own report (glibc malloc_info, XML)
//   threadcreate      every thread with its name, state and kernel wait channel
//   tasks             the same listing with each thread's call stack below it
//   symbol            GET: "num_symbols: 1"; POST: the hexadecimal addresses
//                     of the body ("+"-separated) with their function names
//   block, mutex, trace  501: no such profile exists for this program
#include <cxxabi.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/http/http.h"
#include "agent/http/reply.h"
#include "agent/http/self_symbols.h"
#include "agent/http/thread_stacks.h"
#include "common/base/number.h"

namespace agent::http {

namespace {

struct Entry {
  const char* name;
  const char* what;
};

constexpr Entry kEntries[] = {
    {"cmdline", "The command line of the program, its words separated by NUL bytes."},
    {"heap", "The memory allocator's report of its arenas and free lists (XML)."},
    {"profile",
     "CPU profile of the whole process. Give the duration in the seconds parameter "
     "(default 30). Read it with google-pprof."},
    {"symbol", "Function names of the program addresses posted in the request body."},
    {"tasks",
     "Every thread of the process with its name, state, kernel wait channel and call stack "
     "(none for a thread that cannot answer within a second)."},
    {"threadcreate", "The threads of the process with their names, states and wait channels."},
    {"block", "Not available: this program keeps no blocking profile."},
    {"mutex", "Not available: this program keeps no lock-contention profile."},
    {"trace", "Not available: this program keeps no execution trace."},
};

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

void index(const Request&, Response& res) {
  std::string page =
      "<html>\n<head>\n<title>/debug/pprof/</title>\n</head>\n<body>\n/debug/pprof/<br>\n<br>\n"
      "<table>\n";
  for (const auto& e : kEntries) {
    std::string href = e.name;
    if (href == "profile") href += "?seconds=30";
    page +=
        "<tr><td><a href=\"" + href + "\">" + e.name + "</a></td><td>" + e.what + "</td></tr>\n";
  }
  page += "</table>\n</body>\n</html>\n";
  res.set_content(page, "text/html; charset=utf-8");
}

void cmdline(const Request&, Response& res) {
  std::string words = readFile("/proc/self/cmdline");
  // The kernel ends each word with a NUL; the reply separates them.
  if (!words.empty() && words.back() == '\0') words.pop_back();
  ReplyText(res, std::move(words));
}

// The demangled name of an address: the agent's own functions from the
// program's symbol table (`own`, empty when none covers it), those of the
// shared libraries from their exported symbols.
std::string functionName(uintptr_t addr, const std::string& own) {
  const char* mangled = own.empty() ? nullptr : own.c_str();
  Dl_info info{};
  if (mangled == nullptr) {
    if (dladdr(reinterpret_cast<void*>(addr), &info) == 0 || info.dli_sname == nullptr) return "";
    mangled = info.dli_sname;
  }
  int status = 0;
  char* demangled = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = status == 0 && demangled != nullptr ? demangled : mangled;
  std::free(demangled);
  return name;
}

std::string hexAddress(uintptr_t addr) {
  char hex[24];
  std::snprintf(hex, sizeof hex, "%#llx", static_cast<unsigned long long>(addr));
  return hex;
}

struct ThreadLine {
  pid_t tid = 0;
  std::string line;  // "tid <n> "<name>" state <state> wchan <channel>"
};

// Every thread of the process, by thread id.
std::vector<ThreadLine> threadLines() {
  std::vector<ThreadLine> threads;
  std::error_code ec;
  for (const auto& d : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string dir = d.path().string();
    auto tid = common::ParseInt64(d.path().filename().string());
    if (!tid) continue;
    std::string state = "?";
    std::istringstream status(readFile(dir + "/status"));
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("State:", 0) == 0) {
        state = line.substr(6);
        state.erase(0, state.find_first_not_of(" \t"));
        break;
      }
    }
    std::string wchan = trimmed(readFile(dir + "/wchan"));
    if (wchan.empty() || wchan == "0") wchan = "-";
    threads.push_back({static_cast<pid_t>(*tid), "tid " + d.path().filename().string() + " \"" +
                                                     trimmed(readFile(dir + "/comm")) +
                                                     "\" state " + state + " wchan " + wchan});
  }
  std::sort(threads.begin(), threads.end(),
            [](const ThreadLine& a, const ThreadLine& b) { return a.tid < b.tid; });
  return threads;
}

// The stack lines of each thread: "    <address> <function>", the
// interrupted instruction first. A return address is named by the call
// before it (it may be the first byte of the next function).
std::vector<std::string> stackTexts(const std::vector<ThreadLine>& threads) {
  std::vector<pid_t> tids;
  for (const auto& t : threads) tids.push_back(t.tid);
  const std::vector<ThreadStack> stacks = ThreadStacks(tids, std::chrono::seconds(1));
  std::vector<uintptr_t> lookups;
  for (const auto& st : stacks) {
    for (size_t i = 0; i < st.frames.size(); ++i)
      lookups.push_back(i == 0 || st.frames[i] == 0 ? st.frames[i] : st.frames[i] - 1);
  }
  const std::vector<std::string> own = OwnFunctionNames(lookups);
  std::vector<std::string> texts(stacks.size());
  size_t k = 0;
  for (size_t t = 0; t < stacks.size(); ++t) {
    for (uintptr_t frame : stacks[t].frames) {
      std::string name = functionName(lookups[k], own[k]);
      ++k;
      texts[t] += "    " + hexAddress(frame) + (name.empty() ? "" : " " + name) + "\n";
    }
  }
  return texts;
}

// "tid <n> <name> <state> wchan <channel>" for every thread of the process,
// each followed by its stack when asked for.
std::string threadListing(const std::string& title, bool withStacks) {
  const std::vector<ThreadLine> threads = threadLines();
  std::vector<std::string> stacks =
      withStacks ? stackTexts(threads) : std::vector<std::string>(threads.size());
  std::string out = title + ": total " + std::to_string(threads.size()) + "\n";
  for (size_t i = 0; i < threads.size(); ++i) out += threads[i].line + "\n" + stacks[i];
  return out;
}

void threadcreate(const Request&, Response& res) {
  ReplyText(res, threadListing("threadcreate", false));
}
void tasks(const Request&, Response& res) { ReplyText(res, threadListing("tasks", true)); }

void heap(const Request&, Response& res) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) {
    ReplyText(res, "Could not write the heap report\n", 500);
    return;
  }
  int rc = malloc_info(0, f);
  std::fclose(f);
  std::string report(buf != nullptr ? buf : "", len);
  std::free(buf);
  if (rc != 0) {
    ReplyText(res, "Could not write the heap report\n", 500);
    return;
  }
  res.set_content(std::move(report), "text/xml; charset=utf-8");
}

std::atomic<bool> profiling{false};

// The CPU profiler's library is loaded on the first profile asked for, not at
// start-up: few agents are ever profiled. It stays loaded (its timer signal
// handler may still be in flight after a stop).
struct Profiler {
  int (*start)(const char* fname) = nullptr;
  void (*stop)() = nullptr;
  std::string err;  // why it could not be loaded; empty when it was
};

const Profiler& profiler() {
  static const Profiler loaded = [] {
    Profiler p;
    void* h = dlopen("libprofiler.so.0", RTLD_NOW | RTLD_LOCAL);
    if (h == nullptr) {
      const char* why = dlerror();
      p.err = std::string("cannot load the profiler: ") + (why != nullptr ? why : "?");
      return p;
    }
    p.start = reinterpret_cast<int (*)(const char*)>(dlsym(h, "ProfilerStart"));
    p.stop = reinterpret_cast<void (*)()>(dlsym(h, "ProfilerStop"));
    if (p.start == nullptr || p.stop == nullptr)
      p.err = "cannot load the profiler: no ProfilerStart";
    return p;
  }();
  return loaded;
}

// The profile's file has no name: nothing of it is left behind when the
// agent ends while profiling (it ends with _exit, on a signal too), because
// the file goes with its last descriptor. The profiler writes to a path, so
// it is given the descriptor's /proc/self/fd name. It lies in the temporary
// directory when that file system makes unnamed files, in memory otherwise.
int unnamedFile() {
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
  if (ec) dir = "/tmp";
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0) fd = ::memfd_create("agent-cpu-profile", MFD_CLOEXEC);
  return fd;
}

std::string readAll(int fd) {
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

// The leading decimal digits of a parameter: google-pprof appends its own
// "?seconds=N" to the query of the URL it was given, so that the value goes
// on after the number ("10/pprof/profile?seconds=10").
std::optional<int64_t> leadingNumber(const std::string& text) {
  size_t n = 0;
  while (n < text.size() && n < 18 && text[n] >= '0' && text[n] <= '9') ++n;
  return common::ParseInt64(text.substr(0, n));
}

void profile(const Request& req, Response& res) {
  constexpr int64_t kDefault = 30;
  constexpr int64_t kLongest = 86400;  // a day; keeps the wait's arithmetic in range
  auto parsed = leadingNumber(req.get_param_value("seconds"));
  int64_t seconds = parsed && *parsed > 0 ? std::min(*parsed, kLongest) : kDefault;

  if (profiling.exchange(true)) {
    ReplyText(res, "Could not enable CPU profiling: a CPU profile is already being taken\n", 500);
    return;
  }
  struct Release {
    ~Release() { profiling.store(false); }
  } release;

  int fd = unnamedFile();
  if (fd < 0) {
    ReplyText(res, "Could not enable CPU profiling: no temporary file\n", 500);
    return;
  }
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } closing{fd};
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  const Profiler& prof = profiler();
  if (!prof.err.empty() || prof.start(path.c_str()) == 0) {
    ReplyText(res,
              "Could not enable CPU profiling: " +
                  (prof.err.empty() ? std::string("the profiler did not start") : prof.err) + "\n",
              500);
    return;
  }
  // A client that went away ends the profile: nobody would read it, and it
  // would keep every other profile out.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool gone = false;
  for (auto now = std::chrono::steady_clock::now(); now < until && !gone;
       now = std::chrono::steady_clock::now()) {
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(until - now, std::chrono::milliseconds(250)));
    gone = req.is_connection_closed();
  }
  prof.stop();
  if (gone) return;
  res.set_header("Content-Disposition", "attachment; filename=\"profile\"");
  res.set_content(readAll(fd), "application/octet-stream");
}

void symbol(const Request& req, Response& res) {
  // Addresses come from the body of a POST, or from the query of a GET.
  std::string words = req.method == "POST" ? req.body : "";
  if (req.method != "POST") {
    auto q = req.target.find('?');
    if (q != std::string::npos) words = req.target.substr(q + 1);
  }
  std::vector<uintptr_t> addrs;
  size_t start = 0;
  while (start <= words.size()) {
    size_t end = words.find('+', start);
    if (end == std::string::npos) end = words.size();
    std::string w = trimmed(words.substr(start, end - start));
    start = end + 1;
    if (w.rfind("0x", 0) == 0 || w.rfind("0X", 0) == 0) w = w.substr(2);
    if (w.empty() || w.size() > 16) continue;
    char* stop = nullptr;
    unsigned long long addr = std::strtoull(w.c_str(), &stop, 16);
    if (stop == nullptr || *stop != '\0') continue;
    addrs.push_back(static_cast<uintptr_t>(addr));
  }
  const std::vector<std::string> own = OwnFunctionNames(addrs);
  std::string out = "num_symbols: 1\n";
  for (size_t i = 0; i < addrs.size(); ++i) {
    std::string name = functionName(addrs[i], own[i]);
    if (name.empty()) continue;
    out += hexAddress(addrs[i]) + " " + name + "\n";
  }
  ReplyText(res, std::move(out));
}

Handler unavailable(const std::string& what) {
  return [what](const Request&, Response& res) {
    ReplyText(res, what + " is not available: this program has no such profile\n", 501);
  };
}

}  // namespace

std::vector<Route> PprofRoutes() {
  return {
      {"GET", "/debug/pprof/", index},
      {"GET", "/debug/pprof/heap", heap},
      {"GET", "/debug/pprof/block", unavailable("block profile")},
      {"GET", "/debug/pprof/threadcreate", threadcreate},
      {"GET", "/debug/pprof/cmdline", cmdline},
      {"GET", "/debug/pprof/profile", profile},
      {"GET", "/debug/pprof/symbol", symbol},
      {"GET", "/debug/pprof/trace", unavailable("execution trace")},
      {"GET", "/debug/pprof/mutex", unavailable("mutex profile")},
      {"GET", "/debug/pprof/tasks", tasks},
      {"POST", "/debug/pprof/symbol", symbol},
  };
}

}  // namespace agent::http
