#include <skylark/core/TThread.h>

#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include "framework/core/ThreadStartHook.h"

namespace skylark {

TThread::~TThread() {
  if (FThread.joinable()) {
    if (IsCurrentThread())
      FThread.detach();
    else
      FThread.join();
  }
}

namespace {
std::atomic<void (*)()> gStartHook{nullptr};
}  // namespace

void TThread::Start() {
  {
    // The new thread may reach its end, and free itself, before the move into FThread has
    // finished here: it waits for that first.
    std::lock_guard lock(FStartLock);
    FThread = std::thread([this] {
      { std::lock_guard started(FStartLock); }
      Run();
    });
  }
  // From here on `this` may be gone.
  if (auto hook = gStartHook.load(std::memory_order_acquire)) hook();
}

void SetThreadStartHook(void (*hook)()) {
  gStartHook.store(hook, std::memory_order_release);
}

void TThread::Run() {
  ::pthread_setname_np(::pthread_self(), FName);
  try {
    Execute();
  } catch (...) {
    FFatal = std::current_exception();
  }
  try {
    DoTerminate();
  } catch (...) {
    if (!FFatal) FFatal = std::current_exception();
  }
  FFinished.store(true, std::memory_order_release);
  if (FFreeOnTerminate) delete this;
}

void TThread::WaitFor() {
  if (FThread.joinable() && !IsCurrentThread()) FThread.join();
}

std::exception_ptr TThread::FatalException() const {
  return Finished() || IsCurrentThread() ? FFatal : nullptr;
}

void TThread::SetCurrentPriority(TThreadPriority priority) {
  static constexpr int kNice[] = {19, 10, 5, 0, -5, -10, -15};
  // Linux keeps a nice value per thread, addressed by the thread id.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), kNice[static_cast<int>(priority)]);
}

void TThread::Release(TThread* thread) {
  if (thread == nullptr) return;
  if (thread->IsCurrentThread()) {
    thread->FFreeOnTerminate = true;
  } else {
    thread->WaitFor();
    delete thread;
  }
}

}  // namespace skylark
