// Child processes on Windows through CreateProcessW. The command line is built with the C
// runtime's quoting rules, so that the child's argv is exactly the argument vector given. A
// child inherits exactly its three standard handles: they are named in an explicit inherited-
// handle list (STARTUPINFOEXW with PROC_THREAD_ATTRIBUTE_HANDLE_LIST), so that no other handle
// or socket of the launcher reaches it, even one that another thread made inheritable.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "launcher/platform/errors.h"
#include "launcher/platform/interrupt.h"
#include "launcher/platform/process.h"
#include "launcher/platform/wide_text.h"

namespace palvorn::platform {

namespace {

std::string upper(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string env_value(const char* name) {
  wchar_t buffer[32768];
  const DWORD n = GetEnvironmentVariableW(widen(name).c_str(), buffer, 32768);
  if (n == 0 || n >= 32768) return {};
  return narrow(std::wstring(buffer, n));
}

bool is_file(const std::filesystem::path& path) {
  const DWORD attributes = GetFileAttributesW(path.wstring().c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find(sep, start);
    if (end == std::string::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The name itself when it has an extension of PATHEXT, then the name with each of them.
std::vector<std::string> executable_names(const std::string& name) {
  std::string pathext = env_value("PATHEXT");
  if (pathext.empty()) pathext = ".COM;.EXE;.BAT;.CMD";
  const auto extensions = split(pathext, ';');
  const std::string ext = upper(std::filesystem::path(name).extension().string());
  std::vector<std::string> names;
  if (std::find_if(extensions.begin(), extensions.end(),
                   [&](const std::string& e) { return upper(e) == ext; }) != extensions.end()) {
    names.push_back(name);
  }
  for (const auto& e : extensions) names.push_back(name + e);
  return names;
}

std::optional<std::filesystem::path> search(const std::string& name) {
  if (name.empty()) return std::nullopt;
  const auto names = executable_names(name);
  if (name.find_first_of("\\/") != std::string::npos) {
    for (const auto& n : names) {
      if (is_file(std::filesystem::u8path(n))) return std::filesystem::u8path(n);
    }
    return std::nullopt;
  }
  for (const auto& dir : split(env_value("PATH"), ';')) {
    for (const auto& n : names) {
      auto candidate = std::filesystem::u8path(dir) / std::filesystem::u8path(n);
      if (is_file(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

// The environment block: ours with the ProcessSpec's variables on top; names compare without case.
std::wstring environment_block(const std::map<std::string, std::string>& extra) {
  std::vector<std::wstring> entries;
  LPWCH own = GetEnvironmentStringsW();
  for (LPWCH p = own; p && *p; p += wcslen(p) + 1) {
    const std::wstring entry = p;
    const std::string name = upper(narrow(entry.substr(0, entry.find(L'=', 1))));
    bool replaced = false;
    for (const auto& [key, value] : extra) replaced = replaced || upper(key) == name;
    if (!replaced) entries.push_back(entry);
  }
  if (own) FreeEnvironmentStringsW(own);
  for (const auto& [key, value] : extra) entries.push_back(widen(key + "=" + value));
  std::sort(entries.begin(), entries.end());
  std::wstring block;
  for (const auto& e : entries) {
    block += e;
    block += L'\0';
  }
  block += L'\0';
  return block;
}

// What the reader thread collects. Shared with it, because the thread may outlive the handle
// when a grandchild keeps the pipe open.
struct Captured {
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  bool discard = false;  // keep nothing of what arrives from now on
  bool forward = false;  // and write it to the launcher's standard error
  std::string text;
};

class WinProcess : public Process {
 public:
  // `job`: the job object that holds the child and its descendants, or null.
  WinProcess(PROCESS_INFORMATION info, HANDLE capture, HANDLE job)
      : info_(info), job_(job), captured_(std::make_shared<Captured>()) {
    if (capture) {
      reader_ = std::thread([capture, captured = captured_] { read_pipe(capture, *captured); });
    }
  }
  ~WinProcess() override {
    if (reader_.joinable()) reader_.detach();
    // The job has no kill-on-close limit: closing its handle leaves the processes running.
    if (job_) CloseHandle(job_);
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
  }

  int pid() const override { return static_cast<int>(info_.dwProcessId); }

  bool running() override {
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) return true;
    end_rest_of_tree();
    return false;
  }

  int wait() override {
    while (!wait_for(std::chrono::hours(1))) {
    }
    return exit_code();
  }

  std::optional<int> wait_for(std::chrono::milliseconds timeout) override {
    const Deadline deadline = deadline_in(std::max(timeout, std::chrono::milliseconds::zero()));
    for (;;) {
      check_interrupt();
      const auto left =
          std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      const DWORD step = static_cast<DWORD>(
          std::clamp(left, std::chrono::milliseconds::zero(), INTERRUPT_POLL_SLICE).count());
      if (WaitForSingleObject(info_.hProcess, step) == WAIT_OBJECT_0) {
        end_rest_of_tree();
        // The pipe ends when the child and every grandchild holding it have ended; wait a
        // little for the rest of the output, never without end.
        std::unique_lock<std::mutex> lock(captured_->mutex);
        captured_->ended.wait_for(lock, std::chrono::seconds(2), [&] { return captured_->done; });
        return exit_code();
      }
      if (left.count() <= 0) return std::nullopt;
    }
  }

  void terminate() override { end(); }
  void kill() override { end(); }

  std::string captured_output() override {
    std::lock_guard<std::mutex> lock(captured_->mutex);
    return captured_->text;
  }

  // The reader thread goes on reading; it only stops keeping what it reads.
  void discard_further_output() override {
    std::lock_guard<std::mutex> lock(captured_->mutex);
    captured_->discard = true;
  }

  // Under the lock, so that a piece the reader takes meanwhile follows what came before.
  void forward_output() override {
    std::lock_guard<std::mutex> lock(captured_->mutex);
    write_to_standard_error(captured_->text.data(), static_cast<DWORD>(captured_->text.size()));
    captured_->discard = true;
    captured_->forward = true;
  }

 private:
  // A failed write (no console, a closed pipe) drops the rest of the piece.
  static void write_to_standard_error(const char* data, DWORD size) {
    const HANDLE target = GetStdHandle(STD_ERROR_HANDLE);
    if (!target || target == INVALID_HANDLE_VALUE) return;
    DWORD written = 0;
    while (size > 0 && WriteFile(target, data, size, &written, nullptr) && written > 0) {
      data += written;
      size -= written;
    }
  }

  // Runs on its own thread, so that the child never blocks on a full pipe.
  static void read_pipe(HANDLE pipe, Captured& captured) {
    char buffer[65536];
    DWORD n = 0;
    while (ReadFile(pipe, buffer, sizeof buffer, &n, nullptr) && n > 0) {
      bool forward = false;
      {
        std::lock_guard<std::mutex> lock(captured.mutex);
        if (!captured.discard) captured.text.append(buffer, n);
        forward = captured.forward;
      }
      if (forward) write_to_standard_error(buffer, n);
    }
    CloseHandle(pipe);
    std::lock_guard<std::mutex> lock(captured.mutex);
    captured.done = true;
    captured.ended.notify_all();
  }

  int exit_code() {
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return static_cast<int>(code);
  }

  // The tree lives no longer than the child: what it left in its job (a runner's worker, still
  // serving) ends once the child is found ended. The exit code of the child stays its own.
  void end_rest_of_tree() {
    if (job_) TerminateJobObject(job_, 1);
  }

  // Windows has no signal that a console program must honour: the child, and with a job every
  // process in it, end at once.
  void end() {
    if (job_ && TerminateJobObject(job_, 1)) return;
    TerminateProcess(info_.hProcess, 1);
  }

  PROCESS_INFORMATION info_;
  HANDLE job_;
  std::shared_ptr<Captured> captured_;
  std::thread reader_;
};

std::string last_error_text() {
  wchar_t* text = nullptr;
  FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, GetLastError(), 0, reinterpret_cast<LPWSTR>(&text), 0, nullptr);
  std::string out = text ? narrow(text) : "unknown error";
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// An inheritable copy of one of our handles, closed on destruction; null for a missing one.
class InheritableCopy {
 public:
  explicit InheritableCopy(HANDLE source) {
    if (source == nullptr || source == INVALID_HANDLE_VALUE) return;
    if (!DuplicateHandle(GetCurrentProcess(), source, GetCurrentProcess(), &handle_, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      handle_ = nullptr;
    }
  }
  ~InheritableCopy() {
    if (handle_) CloseHandle(handle_);
  }
  InheritableCopy(const InheritableCopy&) = delete;
  InheritableCopy& operator=(const InheritableCopy&) = delete;
  HANDLE get() const { return handle_; }

 private:
  HANDLE handle_ = nullptr;
};

// Owns a non-inheritable handle; closed on destruction.
class OwnedHandle {
 public:
  OwnedHandle() = default;
  explicit OwnedHandle(HANDLE handle)
      : handle_(handle == INVALID_HANDLE_VALUE ? nullptr : handle) {}
  ~OwnedHandle() { reset(); }
  OwnedHandle(const OwnedHandle&) = delete;
  OwnedHandle& operator=(const OwnedHandle&) = delete;
  HANDLE get() const { return handle_; }
  HANDLE release() { return std::exchange(handle_, nullptr); }
  void reset(HANDLE handle = nullptr) {
    if (handle_) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

// The attribute list that names the handles a child inherits.
class HandleListAttribute {
 public:
  explicit HandleListAttribute(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (!InitializeProcThreadAttributeList(list_, 1, 0, &size)) {
      list_ = nullptr;
      return;
    }
    if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                   handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      DeleteProcThreadAttributeList(list_);
      list_ = nullptr;
    }
  }
  ~HandleListAttribute() {
    if (list_) DeleteProcThreadAttributeList(list_);
  }
  HandleListAttribute(const HandleListAttribute&) = delete;
  HandleListAttribute& operator=(const HandleListAttribute&) = delete;
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::vector<HANDLE> handles_;
  std::vector<unsigned char> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

HANDLE open_null_device(DWORD access) {
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                     nullptr);
}

class WinLauncher : public ProcessLauncher {
 public:
  std::unique_ptr<Process> start(const ProcessSpec& spec) override {
    if (spec.argv.empty()) throw Error("Could not start a process without a program.");
    auto program = search(spec.argv[0]);
    if (!program) throw Error("Could not start " + spec.argv[0] + ": file not found");

    // The child's three standard handles, all made here without inheritance; only the copies
    // named in the handle list below are inheritable, and only for this child.
    OwnedHandle input;
    OwnedHandle output;
    OwnedHandle read_end;
    HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
    if (spec.output != ProcessOutput::INHERIT) {
      input.reset(open_null_device(GENERIC_READ));
      if (spec.output == ProcessOutput::DISCARD) {
        output.reset(open_null_device(GENERIC_WRITE));
      } else {
        HANDLE r = nullptr;
        HANDLE w = nullptr;
        if (!CreatePipe(&r, &w, nullptr, 0)) {
          throw Error("Could not start " + spec.argv[0] + ": " + last_error_text());
        }
        read_end.reset(r);
        output.reset(w);
      }
      in = input.get();
      out = output.get();
      err = output.get();
    }
    InheritableCopy child_in(in);
    InheritableCopy child_out(out);
    InheritableCopy child_err(err);
    std::vector<HANDLE> inherited;
    for (HANDLE h : {child_in.get(), child_out.get(), child_err.get()}) {
      if (h) inherited.push_back(h);
    }

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = child_in.get();
    startup.StartupInfo.hStdOutput = child_out.get();
    startup.StartupInfo.hStdError = child_err.get();
    std::optional<HandleListAttribute> attribute;
    if (!inherited.empty()) {
      attribute.emplace(inherited);
      if (!attribute->get()) {
        throw Error("Could not start " + spec.argv[0] + ": " + last_error_text());
      }
      startup.lpAttributeList = attribute->get();
    }

    std::wstring command_line = widen(windows_command_line(spec.argv));
    std::wstring env = environment_block(spec.env);
    std::wstring cwd = spec.cwd.wstring();
    DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
    if (spec.new_process_group) flags |= CREATE_NEW_PROCESS_GROUP;
    // Suspended until it is in its job, so that no descendant starts outside the job.
    if (spec.end_tree) flags |= CREATE_SUSPENDED;
    PROCESS_INFORMATION info{};
    const BOOL ok = CreateProcessW(
        program->wstring().c_str(), command_line.data(), nullptr, nullptr, !inherited.empty(),
        flags, env.data(), cwd.empty() ? nullptr : cwd.c_str(), &startup.StartupInfo, &info);
    if (!ok) throw Error("Could not start " + spec.argv[0] + ": " + last_error_text());
    HANDLE job = spec.end_tree ? job_for(info.hProcess) : nullptr;
    if (spec.end_tree) ResumeThread(info.hThread);
    return std::make_unique<WinProcess>(info, read_end.release(), job);
  }

 private:
  // A fresh job object holding `process`, or null when that fails (the launcher itself may run
  // in a job that forbids it); the child then ends alone.
  static HANDLE job_for(HANDLE process) {
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (!job) return nullptr;
    if (!AssignProcessToJobObject(job, process)) {
      CloseHandle(job);
      return nullptr;
    }
    return job;
  }
};

}  // namespace

ProcessLauncher& real_process_launcher() {
  static WinLauncher launcher;
  return launcher;
}

std::optional<std::filesystem::path> find_on_path(const std::string& name) { return search(name); }

bool running_as_superuser() { return false; }

}  // namespace palvorn::platform
