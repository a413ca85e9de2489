// Command resolution and launch. Neither is built yet: a run that passes the
// argument check stops here with a diagnostic that says so.
#include "run.h"

namespace kiv {

bool resolve(Run &run) { return run.fail("Command resolution is not available in this build"); }

bool launch(Run &run, int, wchar_t **) { return run.fail("Cannot start command program", ""); }

} // namespace kiv
