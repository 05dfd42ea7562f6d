// LeakSanitizer is turned off for this test binary. When a context goes away it frees the tasks
// still suspended in it, and a freed actor frame releases the service handles it held; a released
// handle starts its child's termination as a new detached task on that same context, which no
// longer runs anything, so that task's frame is never freed and LeakSanitizer reports it.
// AddressSanitizer's other checks stay on.
extern "C" int __lsan_is_turned_off() { return 1; }
