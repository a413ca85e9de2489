// The doctor's live self-test: forwarding tried for real on this machine. In
// a throw-away Home under the temporary directory a forwarder copy runs
// kiv-tools itself in its probe mode, which reports the command line it got
// and exits with the code asked for; the run is compared with what was sent,
// and a handful of forwarded runs are timed against direct ones. The
// throw-away Home goes afterwards, whatever happened.
#pragma once

#include <string>
#include <vector>

namespace kiv_tools {

// The probe mode's first word, and the variables that steer it: the file
// it writes its line to, and the exit code it ends with.
inline constexpr const char *kProbeWord = "--doctor-probe";
inline constexpr const char *kProbeFile = "KIV_DOCTOR_PROBE";
inline constexpr const char *kProbeExit = "KIV_DOCTOR_PROBE_EXIT";

// The probe mode: the rest of this program's command line after its first
// word, as it arrived, into the file; the exit code as asked (2 without the
// file's name: not started by the doctor).
int doctor_probe();

struct SelfTestCase {
    std::string name;
    bool passed = false;
    std::string detail; // what arrived instead, or the forwarder's own words
};

struct SelfTest {
    bool ran = false;
    std::string why_not; // when it could not be set up
    std::vector<SelfTestCase> cases;
    double direct_ms = 0, forwarded_ms = 0; // the fastest of the timed runs
};

// forwarder: the console forwarder to try; probe: this kiv-tools.exe.
SelfTest run_self_test(const std::string &forwarder, const std::string &probe);

} // namespace kiv_tools
