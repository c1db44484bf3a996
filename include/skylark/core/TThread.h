// A thread object: construct it, then Start() it once the most derived object is complete.
//
// Execute() runs on the new thread. Terminate() asks it to end; Terminated() is how Execute
// sees that, from any thread. An exception that escapes Execute ends the thread, never the
// process: it is kept and FatalException() returns it. DoTerminate() then runs on the thread,
// however Execute ended. The destructor waits for the thread (unless it runs on that thread
// itself).
#pragma once

#include <atomic>
#include <exception>
#include <mutex>
#include <thread>

#include <skylark/Export.h>

namespace skylark {

enum class TThreadPriority {
  tpIdle,
  tpLowest,
  tpLower,
  tpNormal,
  tpHigher,
  tpHighest,
  tpTimeCritical
};

class SKYLARK_API TThread {
 public:
  // `name` (at most 15 characters) names the OS thread, as tools like top and gdb show it.
  explicit TThread(const char* name = "skylark-thread") : FName(name) {}
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  // Starts the thread. Call once; throws std::system_error when no thread can be created.
  void Start();
  void Terminate() { FTerminated.store(true, std::memory_order_release); }
  bool Terminated() const { return FTerminated.load(std::memory_order_acquire); }
  // Waits until Execute has returned. Does nothing when called on the thread itself or
  // before Start.
  void WaitFor();
  bool Finished() const { return FFinished.load(std::memory_order_acquire); }
  bool IsCurrentThread() const { return std::this_thread::get_id() == FThread.get_id(); }
  // The exception that ended Execute, or null: once the thread has finished, and on the
  // thread itself in DoTerminate.
  std::exception_ptr FatalException() const;

  // Sets the calling thread's priority. On Linux this is the thread's nice value (tpHighest
  // is -10); a refusal (no CAP_SYS_NICE) is ignored, so it is best effort.
  static void SetCurrentPriority(TThreadPriority priority);

  // Ends the life of `thread`: from another thread it waits for the end and frees the object;
  // from the thread itself it frees the object once Execute has returned.
  static void Release(TThread* thread);

 protected:
  virtual void Execute() = 0;
  // Runs on the thread right after Execute has returned or raised; does nothing by default.
  virtual void DoTerminate() {}

 private:
  void Run();

  const char* FName;
  std::thread FThread;
  std::mutex FStartLock;  // held by Start until FThread is set; Run waits for it
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFinished{false};
  bool FFreeOnTerminate = false;  // written and read on the thread itself only
  std::exception_ptr FFatal;      // written by the thread before FFinished is set
};

}  // namespace skylark
