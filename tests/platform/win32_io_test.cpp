// Win32 stand-in: files and the working directory, events and waits, processes and jobs, and the
// desktop with SendInput. The Wine stage runs these against the real API (the sandbox is then the
// real drive, children are this program started again).
#include <Windows.h>
#include <TlHelp32.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "hly/standin/win32.h"
#include "hly/text.h"
#include "tests/support/child_process.hpp"
#include "tests/support/sandbox/Sandbox.h"

namespace {

namespace win32 = hly::standin::win32;

// The tests spell Windows text as char16_t; WCHAR is 16 bits on both builds (wchar_t on Windows).
LPCWSTR W(const char16_t* text) { return reinterpret_cast<LPCWSTR>(text); }
std::u16string U(const WCHAR* text) { return reinterpret_cast<const char16_t*>(text); }

// A child that waits until it is ended.
const hly::test::ChildMode kSleeper("sleeper", [] {
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
  return 0;
});

class Win32Io : public ::testing::Test {
 protected:
  void SetUp() override { handlesBefore_ = win32::LiveHandles(); }
  void TearDown() override {
    win32::SetWorkingDirectory({});
    win32::SetJobFault(nullptr);
    win32::ResetDesktop();
    EXPECT_EQ(win32::LiveHandles(), handlesBefore_) << "a handle was left open";
    EXPECT_TRUE(hly::standin::Violations().empty());
    hly::standin::ClearViolations();
  }
  std::string Slurp(const std::u16string& windowsPath) {
    std::ifstream in(sandbox_.HostPath(windowsPath), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  hly::test::Sandbox sandbox_;
  std::size_t handlesBefore_ = 0;
};

HANDLE Open(const char16_t* name, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileW(W(name), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

TEST_F(Win32Io, DispositionsAnswerAsWindowsDoes) {
  sandbox_.Write(u"C:\\Io\\old.txt", "old content");
  struct Case {
    const char16_t* name;
    DWORD access;
    DWORD disposition;
    bool opens;
    DWORD error;
  };
  const Case cases[] = {
      {u"C:\\Io\\old.txt", GENERIC_WRITE, CREATE_NEW, false, ERROR_FILE_EXISTS},
      {u"C:\\Io\\missing.txt", GENERIC_READ, OPEN_EXISTING, false, ERROR_FILE_NOT_FOUND},
      {u"C:\\Io\\NoFolder\\x.txt", GENERIC_WRITE, CREATE_ALWAYS, false, ERROR_PATH_NOT_FOUND},
      {u"C:\\Io\\missing.txt", GENERIC_WRITE, TRUNCATE_EXISTING, false, ERROR_FILE_NOT_FOUND},
      {u"C:\\Io", GENERIC_READ, OPEN_EXISTING, false, ERROR_ACCESS_DENIED},
      {u"\\\\server\\share\\x.txt", GENERIC_READ, OPEN_EXISTING, false, ERROR_PATH_NOT_FOUND},
      {u"C:\\Io\\new.txt", GENERIC_WRITE, OPEN_ALWAYS, true, ERROR_SUCCESS},
      {u"C:\\Io\\new.txt", GENERIC_WRITE, OPEN_ALWAYS, true, ERROR_ALREADY_EXISTS},
      {u"C:\\Io\\old.txt", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING, true, ERROR_SUCCESS},
  };
  for (const Case& c : cases) {
    SetLastError(12345);
    HANDLE h = Open(c.name, c.access, 0, c.disposition);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << hly::Utf16ToUtf8(c.name) << " " << c.disposition;
    EXPECT_EQ(GetLastError(), c.error) << hly::Utf16ToUtf8(c.name) << " " << c.disposition;
    if (h != INVALID_HANDLE_VALUE) {
      EXPECT_TRUE(CloseHandle(h));
    }
  }
  EXPECT_EQ(Slurp(u"C:\\Io\\old.txt"), "old content");

  // CREATE_ALWAYS on an existing file truncates it and says so.
  HANDLE h = Open(u"C:\\Io\\old.txt", GENERIC_WRITE, 0, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  CloseHandle(h);
  EXPECT_EQ(Slurp(u"C:\\Io\\old.txt"), "");
}

TEST_F(Win32Io, TruncatingNeedsWriteAccess) {
  sandbox_.Write(u"C:\\Io\\old.txt", "old content");
  SetLastError(12345);
  HANDLE h = Open(u"C:\\Io\\old.txt", GENERIC_READ, 0, TRUNCATE_EXISTING);
  EXPECT_EQ(h, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  EXPECT_EQ(Slurp(u"C:\\Io\\old.txt"), "old content");
}

TEST_F(Win32Io, ReadsWritesSeeksAndRefusesWhatTheHandleMayNotDo) {
  sandbox_.Write(u"C:\\Io\\keep", "");  // the folder
  HANDLE w = Open(u"C:\\Io\\world.sav", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
  ASSERT_NE(w, INVALID_HANDLE_VALUE);
  DWORD n = 0;
  ASSERT_TRUE(WriteFile(w, "0123456789", 10, &n, nullptr));
  EXPECT_EQ(n, 10u);
  char buffer[16] = {};
  EXPECT_FALSE(ReadFile(w, buffer, 4, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  LARGE_INTEGER at{};
  at.QuadPart = 4;
  LARGE_INTEGER now{};
  ASSERT_TRUE(SetFilePointerEx(w, at, &now, FILE_BEGIN));
  EXPECT_EQ(now.QuadPart, 4);
  ASSERT_TRUE(SetEndOfFile(w));
  at.QuadPart = -10;
  EXPECT_FALSE(SetFilePointerEx(w, at, nullptr, FILE_CURRENT));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NEGATIVE_SEEK));
  EXPECT_TRUE(FlushFileBuffers(w));

  HANDLE r = Open(u"C:\\Io\\world.sav", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
  ASSERT_NE(r, INVALID_HANDLE_VALUE);
  LARGE_INTEGER size{};
  ASSERT_TRUE(GetFileSizeEx(r, &size));
  EXPECT_EQ(size.QuadPart, 4);
  ASSERT_TRUE(ReadFile(r, buffer, sizeof buffer, &n, nullptr));
  EXPECT_EQ(std::string(buffer, n), "0123");
  ASSERT_TRUE(ReadFile(r, buffer, sizeof buffer, &n, nullptr)) << "end of file is success with nothing read";
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(WriteFile(r, "x", 1, &n, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_TRUE(CloseHandle(r));
  EXPECT_TRUE(CloseHandle(w));
  EXPECT_FALSE(CloseHandle(w));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_HANDLE));
  EXPECT_FALSE(WriteFile(w, "x", 1, &n, nullptr)) << "a closed handle stays invalid";
}

TEST_F(Win32Io, ShareModesDecideWhoMayOpenAndDelete) {
  sandbox_.Write(u"C:\\Io\\cef.log", "x");
  HANDLE writer = Open(u"C:\\Io\\cef.log", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  struct Case {
    DWORD access;
    DWORD share;
    bool opens;
  };
  const Case cases[] = {
      {GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, false},  // the writer shares reading only
      {GENERIC_READ, FILE_SHARE_READ, false},                      // the reader would refuse the writer
      {GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, true},
  };
  for (const Case& c : cases) {
    HANDLE h = Open(u"C:\\Io\\cef.log", c.access, c.share, OPEN_EXISTING);
    EXPECT_EQ(h != INVALID_HANDLE_VALUE, c.opens) << c.access << "/" << c.share;
    if (h != INVALID_HANDLE_VALUE) {
      CloseHandle(h);
    } else {
      EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    }
  }
  EXPECT_FALSE(DeleteFileW(W(u"C:\\Io\\cef.log")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(writer);
  EXPECT_TRUE(DeleteFileW(W(u"C:\\Io\\cef.log")));
  EXPECT_FALSE(DeleteFileW(W(u"C:\\Io\\cef.log")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

TEST_F(Win32Io, RelativeNamesFollowTheWorkingDirectoryAndNeverClimbAboveTheDrive) {
  EXPECT_FALSE(CreateDirectoryW(W(u"C:\\Io\\Work"), nullptr)) << "its parent is not there yet";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
  sandbox_.Write(u"C:\\Io\\keep", "");
  ASSERT_TRUE(CreateDirectoryW(W(u"C:\\Io\\Work"), nullptr));
  EXPECT_FALSE(CreateDirectoryW(W(u"C:\\Io\\Work"), nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_FALSE(SetCurrentDirectoryW(W(u"C:\\Nowhere")));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
  ASSERT_TRUE(SetCurrentDirectoryW(W(u"C:/Io/./Work/")));

  // The buffer protocol: too small answers the size with the terminator; large enough the length.
  WCHAR small[4];
  EXPECT_EQ(GetCurrentDirectoryW(4, small), 11u);
  WCHAR cwd[MAX_PATH];
  ASSERT_EQ(GetCurrentDirectoryW(MAX_PATH, cwd), 10u);
  EXPECT_EQ(U(cwd), u"C:\\Io\\Work");

  HANDLE h = Open(u"Process.log", GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  EXPECT_TRUE(std::filesystem::exists(sandbox_.HostPath(u"C:\\Io\\Work\\Process.log")));

  struct Full {
    const char16_t* name;
    const char16_t* full;
    const char16_t* file;
  };
  const Full names[] = {
      {u"..\\a\\b.txt", u"C:\\Io\\a\\b.txt", u"b.txt"},
      {u"\\rooted.txt", u"C:\\rooted.txt", u"rooted.txt"},
      {u"C:\\..\\..\\..\\etc\\passwd", u"C:\\etc\\passwd", u"passwd"},
      {u"C:\\Io\\.\\Work\\..\\x", u"C:\\Io\\x", u"x"},
  };
  for (const Full& n : names) {
    WCHAR full[MAX_PATH];
    WCHAR* file = nullptr;
    const std::u16string expected = n.full;
    EXPECT_EQ(GetFullPathNameW(W(n.name), MAX_PATH, full, &file), expected.size()) << hly::Utf16ToUtf8(n.name);
    EXPECT_EQ(U(full), expected);
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(U(file), n.file);
  }

  ASSERT_TRUE(MoveFileExW(W(u"Process.log"), W(u"..\\Moved.log"), 0));
  EXPECT_TRUE(std::filesystem::exists(sandbox_.HostPath(u"C:\\Io\\Moved.log")));
  sandbox_.Write(u"C:\\Io\\Work\\Process.log", "new");
  EXPECT_FALSE(MoveFileExW(W(u"Process.log"), W(u"..\\Moved.log"), 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
  EXPECT_TRUE(MoveFileExW(W(u"Process.log"), W(u"..\\Moved.log"), MOVEFILE_REPLACE_EXISTING));
  EXPECT_EQ(Slurp(u"C:\\Io\\Moved.log"), "new");
}

// The stand-in maps Windows names below its sandbox's root; none leaves it.
TEST_F(Win32Io, WindowsNamesMapIntoTheSandboxAndNeverLeaveIt) {
  sandbox_.Write(u"C:\\Io\\Work\\keep", "");
  ASSERT_TRUE(SetCurrentDirectoryW(W(u"C:\\Io\\Work")));
  const std::pair<const char16_t*, const char*> names[] = {
      {u"..\\up.txt", "/C/Io/up.txt"},
      {u"\\rooted.txt", "/C/rooted.txt"},
      {u"C:\\..\\..\\..\\etc\\passwd", "/C/etc/passwd"},
      {u"d:\\x\\..\\y", "/D/y"},
  };
  for (const auto& [windows, host] : names) EXPECT_EQ(win32::HostPath(windows), sandbox_.Root() + host);
}

TEST_F(Win32Io, CopiesReplaceUnlessToldNotToAndAttributesNameTheKind) {
  sandbox_.Write(u"C:\\Io\\a.sav", "first");
  ASSERT_TRUE(CopyFileW(W(u"C:\\Io\\a.sav"), W(u"C:\\Io\\b.sav"), TRUE));
  EXPECT_EQ(Slurp(u"C:\\Io\\b.sav"), "first");
  sandbox_.Write(u"C:\\Io\\a.sav", "second, longer");
  EXPECT_FALSE(CopyFileW(W(u"C:\\Io\\a.sav"), W(u"C:\\Io\\b.sav"), TRUE));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_EXISTS));
  ASSERT_TRUE(CopyFileW(W(u"C:\\Io\\a.sav"), W(u"C:\\Io\\b.sav"), FALSE));
  EXPECT_EQ(Slurp(u"C:\\Io\\b.sav"), "second, longer");
  struct Refusal {
    const char16_t* from;
    const char16_t* to;
    DWORD error;
  };
  std::filesystem::create_directories(sandbox_.HostPath(u"C:\\Io\\Folder"));
  const Refusal refusals[] = {
      {u"C:\\Io\\none.sav", u"C:\\Io\\c.sav", ERROR_FILE_NOT_FOUND},
      {u"C:\\Io\\a.sav", u"C:\\Io\\Folder", ERROR_ACCESS_DENIED},
      {u"C:\\Io\\Folder", u"C:\\Io\\c.sav", ERROR_ACCESS_DENIED},
      {u"C:\\Io\\a.sav", u"C:\\Io\\Missing\\c.sav", ERROR_PATH_NOT_FOUND},
  };
  for (const Refusal& r : refusals) {
    EXPECT_FALSE(CopyFileW(W(r.from), W(r.to), FALSE)) << hly::Utf16ToUtf8(r.to);
    EXPECT_EQ(GetLastError(), r.error) << hly::Utf16ToUtf8(r.to);
  }
  HANDLE held = Open(u"C:\\Io\\b.sav", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(CopyFileW(W(u"C:\\Io\\a.sav"), W(u"C:\\Io\\b.sav"), FALSE)) << "the target may not be written";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  CloseHandle(held);

  EXPECT_EQ(GetFileAttributesW(W(u"C:\\Io\\a.sav")), static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(GetFileAttributesW(W(u"C:\\Io\\Folder")), static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY));
  EXPECT_EQ(GetFileAttributesW(W(u"C:\\Io\\none.sav")), INVALID_FILE_ATTRIBUTES);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_FILE_NOT_FOUND));
}

// A symbolic link is a reparse point carrying its target's kind.
TEST_F(Win32Io, LinksAreReparsePoints) {
  sandbox_.Write(u"C:\\Io\\a.sav", "first");
#if defined(_WIN32)
  ASSERT_TRUE(CreateSymbolicLinkW(W(u"C:\\Io\\link.sav"), W(u"C:\\Io\\a.sav"),
                                  SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE));
#else
  std::filesystem::create_symlink(sandbox_.HostPath(u"C:\\Io\\a.sav"), sandbox_.HostPath(u"C:\\Io\\link.sav"));
#endif
  EXPECT_EQ(GetFileAttributesW(W(u"C:\\Io\\link.sav")),
            static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT));
}

TEST_F(Win32Io, EventsWakeWaitersAsTheirResetModeSays) {
  HANDLE autoReset = CreateEventW(nullptr, FALSE, TRUE, nullptr);
  HANDLE manual = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(autoReset, nullptr);
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(autoReset, 0), WAIT_TIMEOUT) << "an auto-reset event wakes one wait";
  ASSERT_TRUE(SetEvent(manual));
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0);
  EXPECT_EQ(WaitForSingleObject(manual, 0), WAIT_OBJECT_0) << "a manual-reset event stays set";
  HANDLE both[] = {autoReset, manual};
  EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 0), WAIT_OBJECT_0 + 1);
  EXPECT_EQ(WaitForMultipleObjects(2, both, TRUE, 10), WAIT_TIMEOUT);
  ASSERT_TRUE(ResetEvent(manual));

  // A waiter on another thread is woken by SetEvent; the thread's handle signals when it returns.
  static HANDLE s_event;
  s_event = autoReset;
  DWORD id = 0;
  HANDLE thread = CreateThread(nullptr, 0, [](LPVOID) -> DWORD {
    return WaitForSingleObject(s_event, 5000) == WAIT_OBJECT_0 ? 7 : 1;
  }, nullptr, 0, &id);
  ASSERT_NE(thread, nullptr);
  EXPECT_NE(id, GetCurrentThreadId());
  DWORD code = 0;
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  EXPECT_EQ(WaitForSingleObject(thread, 20), WAIT_TIMEOUT);
  ASSERT_TRUE(SetEvent(autoReset));
  ASSERT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeThread(thread, &code));
  EXPECT_EQ(code, 7u);
  EXPECT_EQ(WaitForSingleObject(nullptr, 0), WAIT_FAILED);
  for (HANDLE h : {autoReset, manual, thread}) CloseHandle(h);
}

TEST_F(Win32Io, NamedEventsAreNotModelled) {
  EXPECT_EQ(CreateEventW(nullptr, FALSE, FALSE, W(u"Named")), nullptr);
}

TEST_F(Win32Io, TheProcessSweepFindsAndEndsOurChildren) {
  hly::test::ChildProcess child("sleeper");
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  ASSERT_NE(snapshot, INVALID_HANDLE_VALUE);
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  std::vector<DWORD> children;
  for (BOOL ok = Process32FirstW(snapshot, &entry); ok; ok = Process32NextW(snapshot, &entry)) {
    if (entry.th32ParentProcessID == GetCurrentProcessId() && entry.th32ProcessID != GetCurrentProcessId()) {
      children.push_back(entry.th32ProcessID);
    }
  }
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_NO_MORE_FILES));
  CloseHandle(snapshot);
  EXPECT_NE(std::find(children.begin(), children.end(), static_cast<DWORD>(child.Id())), children.end());

  // The exit code is read through a handle that may query the process.
  HANDLE endOnly = OpenProcess(PROCESS_TERMINATE, FALSE, child.Id());
  DWORD code = 0;
  EXPECT_FALSE(GetExitCodeProcess(endOnly, &code));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(endOnly);
  HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, child.Id());
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, static_cast<DWORD>(STILL_ACTIVE));
  ASSERT_TRUE(TerminateProcess(h, 3));
  ASSERT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  ASSERT_TRUE(GetExitCodeProcess(h, &code));
  EXPECT_EQ(code, 3u);
  CloseHandle(h);
}

TEST_F(Win32Io, AnEndedProcessCannotBeEndedAgain) {
  hly::test::ChildProcess child("sleeper");
  HANDLE h = OpenProcess(PROCESS_TERMINATE | SYNCHRONIZE, FALSE, child.Id());
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(TerminateProcess(h, 3));
  ASSERT_EQ(WaitForSingleObject(h, 5000), WAIT_OBJECT_0);
  EXPECT_FALSE(TerminateProcess(h, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(h);
}

// The stand-in's own guard (Windows ends any process the caller may open): a test never ends a
// process it did not start.
TEST_F(Win32Io, OnlyOurOwnChildrenMayBeEnded) {
  HANDLE parent = OpenProcess(PROCESS_TERMINATE, FALSE, hly::test::ParentProcessId());
  ASSERT_NE(parent, nullptr);
  EXPECT_FALSE(TerminateProcess(parent, 0));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(parent);
}

TEST_F(Win32Io, AKillOnCloseJobEndsItsChildrenWhenClosed) {
  hly::test::ChildProcess child("sleeper");
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  // A process joins through a handle that may set its quotas as well as end it.
  HANDLE endOnly = OpenProcess(PROCESS_TERMINATE, FALSE, child.Id());
  EXPECT_FALSE(AssignProcessToJobObject(job, endOnly));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  CloseHandle(endOnly);
  HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE | PROCESS_QUERY_INFORMATION | SYNCHRONIZE,
                               FALSE, child.Id());
  BOOL in = TRUE;
  ASSERT_TRUE(IsProcessInJob(process, job, &in));
  EXPECT_FALSE(in);
  ASSERT_TRUE(AssignProcessToJobObject(job, process));
  ASSERT_TRUE(IsProcessInJob(process, job, &in));
  EXPECT_TRUE(in);
  EXPECT_EQ(WaitForSingleObject(process, 0), WAIT_TIMEOUT);
  CloseHandle(job);
  EXPECT_EQ(WaitForSingleObject(process, 5000), WAIT_OBJECT_0);
  CloseHandle(process);
}

// A limit record of the wrong size changes nothing; the limits set are read back.
TEST_F(Win32Io, AJobTakesLimitsOfTheirRecordsSizeAndReportsThem) {
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  ASSERT_NE(job, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  EXPECT_FALSE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits - 8));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION read{};
  ASSERT_TRUE(QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &read, sizeof read, nullptr));
  EXPECT_EQ(read.BasicLimitInformation.LimitFlags, 0u);
  ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  DWORD length = 0;
  EXPECT_FALSE(QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &read, sizeof read - 1, &length));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_BAD_LENGTH));
  ASSERT_TRUE(QueryInformationJobObject(job, JobObjectExtendedLimitInformation, &read, sizeof read, &length));
  EXPECT_EQ(length, sizeof read);
  EXPECT_EQ(read.BasicLimitInformation.LimitFlags, static_cast<DWORD>(JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE));
  CloseHandle(job);
}

TEST_F(Win32Io, JobCallsFailAsInjectedAndAJobHoldingTheGameMustStayOpen) {
  for (const char* call : {"CreateJobObjectW", "SetInformationJobObject", "AssignProcessToJobObject"}) {
    win32::SetJobFault([call](std::string_view c) { return c == call ? DWORD{1450} : DWORD{0}; });
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    const bool ok = job != nullptr &&
                    SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits) &&
                    AssignProcessToJobObject(job, GetCurrentProcess());
    EXPECT_FALSE(ok) << call;
    EXPECT_EQ(GetLastError(), 1450u) << call;
    if (job != nullptr) CloseHandle(job);
  }
  win32::SetJobFault(nullptr);
  HANDLE job = CreateJobObjectW(nullptr, nullptr);
  JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
  limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
  ASSERT_TRUE(SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits));
  ASSERT_TRUE(AssignProcessToJobObject(job, GetCurrentProcess()));
  ASSERT_EQ(win32::Jobs().size(), 1u);
  EXPECT_TRUE(win32::Jobs()[0].holdsCurrentProcess);
  CloseHandle(job);
  EXPECT_EQ(hly::standin::TakeViolations("kill-on-close").size(), 1u);
  EXPECT_TRUE(win32::Jobs().empty()) << "a closed job is forgotten";
}

BOOL CALLBACK CollectWindow(HWND window, LPARAM out) {
  reinterpret_cast<std::vector<HWND>*>(out)->push_back(window);
  return TRUE;
}

TEST_F(Win32Io, WindowsMonitorsAndTheForegroundAreTheTestsDesktop) {
  win32::SetMonitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true}, {{-1280, 0, 0, 1024}, {-1280, 0, 0, 1024}, false}});
  EXPECT_EQ(GetSystemMetrics(SM_XVIRTUALSCREEN), -1280);
  EXPECT_EQ(GetSystemMetrics(SM_CXVIRTUALSCREEN), 3200);
  EXPECT_EQ(GetSystemMetrics(SM_CYVIRTUALSCREEN), 1080);
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 1920);

  win32::WindowSpec tool;
  tool.className = u"ToolWindow";
  win32::WindowSpec game;
  game.className = u"UnrealWindow";
  game.frame = {-1200, 10, -200, 700};
  game.client = {-1190, 40, -210, 690};
  HWND first = win32::AddWindow(tool);
  HWND second = win32::AddWindow(game);
  std::vector<HWND> order;
  ASSERT_TRUE(EnumWindows(&CollectWindow, reinterpret_cast<LPARAM>(&order)));
  EXPECT_EQ(order, (std::vector<HWND>{first, second}));

  WCHAR name[8];
  EXPECT_EQ(GetClassNameW(second, name, 8), 7);
  EXPECT_EQ(U(name), u"UnrealW");
  DWORD pid = 0;
  EXPECT_EQ(GetWindowThreadProcessId(second, &pid), GetCurrentThreadId());
  EXPECT_EQ(pid, GetCurrentProcessId());
  RECT client{};
  ASSERT_TRUE(GetClientRect(second, &client));
  EXPECT_EQ(client.right, 980);
  EXPECT_EQ(client.bottom, 650);
  POINT origin{0, 0};
  ASSERT_TRUE(ClientToScreen(second, &origin));
  EXPECT_EQ(origin.x, -1190);
  EXPECT_EQ(origin.y, 40);
  MONITORINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetMonitorInfoW(MonitorFromWindow(second, MONITOR_DEFAULTTOPRIMARY), &info));
  EXPECT_EQ(info.rcMonitor.left, -1280) << "the monitor holding most of the window";
  EXPECT_EQ(info.dwFlags, 0u);
  info.cbSize = 104;
  EXPECT_FALSE(GetMonitorInfoW(MonitorFromWindow(second, 0), &info));

  EXPECT_EQ(GetForegroundWindow(), nullptr);
  win32::RefuseForeground(true);
  EXPECT_FALSE(SetForegroundWindow(second));
  win32::RefuseForeground(false);
  ASSERT_TRUE(SetForegroundWindow(second));
  EXPECT_EQ(GetForegroundWindow(), second);
  EXPECT_TRUE(ShowWindow(second, SW_MINIMIZE));
  ASSERT_TRUE(GetClientRect(second, &client));
  EXPECT_EQ(client.right, 0) << "a minimised window has no client area";
  ShowWindow(second, SW_RESTORE);
  EXPECT_FALSE(ShowWindow(second, SW_HIDE) == FALSE);
  EXPECT_FALSE(IsWindowVisible(second));
  win32::RemoveWindow(second);
  EXPECT_EQ(GetForegroundWindow(), nullptr);
  EXPECT_FALSE(IsWindowVisible(second));

  win32::SetConsoleAttached(true);
  EXPECT_NE(GetConsoleWindow(), nullptr);
  EXPECT_TRUE(FreeConsole());
  EXPECT_EQ(GetConsoleWindow(), nullptr);
  EXPECT_FALSE(FreeConsole());
}

INPUT Key(WORD vk, bool up) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
  return in;
}

TEST_F(Win32Io, SendInputMovesKeysAndCursorAndMayBeShort) {
  win32::SetMonitors({{{0, 0, 1920, 1080}, {0, 0, 1920, 1040}, true}, {{-1920, 0, 0, 1080}, {-1920, 0, 0, 1080}, false}});
  INPUT keys[] = {Key(VK_SHIFT, false), Key('W', false)};
  EXPECT_EQ(SendInput(2, keys, 32), 0u) << "the record size must be 40";
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_PARAMETER));
  ASSERT_EQ(SendInput(2, keys, sizeof(INPUT)), 2u);
  EXPECT_EQ(GetAsyncKeyState(VK_SHIFT) & 0x8000, 0x8000);
  EXPECT_EQ(GetAsyncKeyState('W') & 0x8000, 0x8000);
  INPUT up[] = {Key('W', true)};
  SendInput(1, up, sizeof(INPUT));
  EXPECT_EQ(GetAsyncKeyState('W') & 0x8000, 0);
  // Keys sent by scan code are kept apart, by scan code and extended flag.
  INPUT scan[] = {Key(0, false), Key(0, false), Key(0, true)};
  scan[0].ki.wScan = 0x1D, scan[0].ki.dwFlags = KEYEVENTF_SCANCODE;
  scan[1].ki.wScan = 0x1D, scan[1].ki.dwFlags = KEYEVENTF_SCANCODE | KEYEVENTF_EXTENDEDKEY;
  scan[2].ki.wScan = 0x1D, scan[2].ki.dwFlags = KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP;
  ASSERT_EQ(SendInput(3, scan, sizeof(INPUT)), 3u);
  EXPECT_FALSE(win32::ScanCodeDown(0x1D, false));
  EXPECT_TRUE(win32::ScanCodeDown(0x1D, true));
  EXPECT_EQ(GetAsyncKeyState(0) & 0x8000, 0) << "no virtual key 0 goes down";
  const auto sent = win32::TakeSentInputs();
  ASSERT_EQ(sent.size(), 6u);
  EXPECT_EQ(sent[1].input.ki.wVk, 'W');
  EXPECT_EQ(sent[1].threadId, GetCurrentThreadId());

  // Absolute moves over the virtual desk land on the pixel the caller's formula aimed at.
  const LONG vx = GetSystemMetrics(SM_XVIRTUALSCREEN), vw = GetSystemMetrics(SM_CXVIRTUALSCREEN);
  const LONG vy = GetSystemMetrics(SM_YVIRTUALSCREEN), vh = GetSystemMetrics(SM_CYVIRTUALSCREEN);
  for (const POINT p : {POINT{-1000, 5}, POINT{0, 0}, POINT{1919, 1079}, POINT{-1920, 540}, POINT{777, 333}}) {
    INPUT move{};
    move.type = INPUT_MOUSE;
    move.mi.dx = static_cast<LONG>((static_cast<std::int64_t>(p.x) - vx) * 65535 / (vw - 1));
    move.mi.dy = static_cast<LONG>((static_cast<std::int64_t>(p.y) - vy) * 65535 / (vh - 1));
    move.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE;
    ASSERT_EQ(SendInput(1, &move, sizeof move), 1u);
    POINT at{};
    GetCursorPos(&at);
    EXPECT_EQ(at.x, p.x);
    EXPECT_EQ(at.y, p.y);
  }
  INPUT rel{};
  rel.type = INPUT_MOUSE;
  rel.mi.dx = -10;
  rel.mi.dy = 7;
  rel.mi.dwFlags = MOUSEEVENTF_MOVE | MOUSEEVENTF_LEFTDOWN;
  SendInput(1, &rel, sizeof rel);
  POINT at{};
  GetCursorPos(&at);
  EXPECT_EQ(at.x, 767);
  EXPECT_EQ(at.y, 340);
  EXPECT_EQ(GetAsyncKeyState(VK_LBUTTON) & 0x8000, 0x8000);

  win32::LimitSendInput(1, ERROR_ACCESS_DENIED);
  INPUT two[] = {Key('A', false), Key('B', false)};
  EXPECT_EQ(SendInput(2, two, sizeof(INPUT)), 1u);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
  EXPECT_EQ(GetAsyncKeyState('A') & 0x8000, 0x8000);
  EXPECT_EQ(GetAsyncKeyState('B') & 0x8000, 0) << "a record not inserted changes nothing";
}

// A process that ends without closing its kill-on-close job takes the job's members with it, as
// Windows does when it closes a dead process's handles; its other children live on.
// One holder process (this test re-run as its own process, one death test per test) that makes a
// kill-on-close job, in either order of limits and assignment, and ends without closing it.
void EndTheJobsHolder(bool limitsFirst) {
  ::testing::GTEST_FLAG(death_test_style) = "threadsafe";
  const auto reportOf = [](std::uint32_t holder) {
    return (std::filesystem::temp_directory_path() / ("hly-job-holder-" + std::to_string(holder))).string();
  };
  std::remove(reportOf(GetCurrentProcessId()).c_str());
  EXPECT_EXIT(
      {
        // Never destroyed: the holder leaves both running.
        auto* member = new hly::test::ChildProcess("sleeper");
        auto* outsider = new hly::test::ChildProcess("sleeper");
        HANDLE job = CreateJobObjectW(nullptr, nullptr);
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
        HANDLE process = OpenProcess(PROCESS_SET_QUOTA | PROCESS_TERMINATE | SYNCHRONIZE, FALSE, member->Id());
        bool ok = job != nullptr && process != nullptr;
        if (limitsFirst) ok = ok && SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        ok = ok && AssignProcessToJobObject(job, process);
        if (!limitsFirst) ok = ok && SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
        std::ofstream(reportOf(hly::test::ParentProcessId())) << (ok ? member->Id() : 0) << " " << outsider->Id() << "\n";
        std::_Exit(0);  // the job's handle is never closed here
      },
      ::testing::ExitedWithCode(0), "");
  std::uint32_t member = 0, outsider = 0;
  std::ifstream(reportOf(GetCurrentProcessId())) >> member >> outsider;
  std::remove(reportOf(GetCurrentProcessId()).c_str());
  ASSERT_GT(member, 0u);
  ASSERT_GT(outsider, 0u);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (hly::test::ProcessRunning(member) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_FALSE(hly::test::ProcessRunning(member)) << "the job's member outlived its holder";
  EXPECT_TRUE(hly::test::ProcessRunning(outsider)) << "a process outside the job was ended";
  hly::test::EndProcess(outsider);
  if (hly::test::ProcessRunning(member)) hly::test::EndProcess(member);
}

TEST(Win32Job, AKillOnCloseJobEndsItsMembersWhenItsProcessEndsWithoutClosingIt) { EndTheJobsHolder(true); }
TEST(Win32Job, LimitsSetAfterTheMemberJoinedHoldItAsWell) { EndTheJobsHolder(false); }

}  // namespace
