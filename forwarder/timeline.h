// Marks of the forwarder's steps for the benchmark build (KIV_TIMELINE): each
// a reading of the performance counter, which is one clock for all
// processes, written to standard error as "kiv-timeline STEP=TICKS..." at the
// end of the run, so that a benchmark can place them between its own
// readings. In every other build the marks are nothing.
#pragma once

namespace kiv {

#ifdef KIV_TIMELINE
void mark(const char *step);
void report_marks();
#else
inline void mark(const char *) {}
inline void report_marks() {}
#endif

} // namespace kiv
