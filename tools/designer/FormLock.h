// The lock that every read, edit and save of a form file holds, so that two programs that
// edit one form never lose an edit: `designer set` in two shells, or one and `designer serve`
// saving. The second waits until the first has saved, then edits what the first saved.
//
// It is an flock on the form file itself, taken on the file that the path names once locked
// (a save puts a new file in the old one's place; a program that waited on the old one takes
// the lock again on the new one). A path that names no file, or no regular file, takes no
// lock: there is no form to lose, and reading it says what it is.
#pragma once

#include <chrono>
#include <string>

namespace designer {

class FormLock {
 public:
  // How long an edit waits by default for another program's.
  static constexpr std::chrono::milliseconds DefaultWait{10000};

  // Waits at most `wait` for the lock on the form file at `path`. Throws DesignError when
  // another program holds it all that time, saying so, or when the file cannot be locked.
  FormLock(const std::string& path, std::chrono::milliseconds wait = DefaultWait);
  ~FormLock();
  FormLock(const FormLock&) = delete;
  FormLock& operator=(const FormLock&) = delete;

 private:
  int FFd = -1;
};

}  // namespace designer
