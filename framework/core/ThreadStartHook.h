// For tests that force an interleaving at a thread's start. Hidden in the run-time library:
// only a program that links the framework's objects itself, as the tests do, can set it.
#pragma once

namespace skylark {

// `hook` (null: none) runs on the starting thread at the end of every TThread::Start, once the
// new thread may run, so a test can hold the starter there while the new thread goes ahead.
// The new thread may have ended, and freed its object, by the time the hook runs, so the hook
// is told nothing about it.
void SetThreadStartHook(void (*hook)());

}  // namespace skylark
