// LeakSanitizer is turned off for this test binary. Its tests end while actors they started are
// still suspended on their own queues and broadcasts (an actor that keeps a sender of its own
// queue never sees it close), and a suspended coroutine is owned by the channel it waits on, so
// at exit the frames and what they hold form cycles LeakSanitizer reports as lost. AddressSanitizer's
// other checks stay on. The actors' loops need a stop of their own before the check can return.
extern "C" int __lsan_is_turned_off() { return 1; }
