// The launch is not built yet: a run whose command resolved stops here and
// says so, naming the program it would start.
#include "run.h"

namespace kiv {

bool launch(Run &run, int, wchar_t **) {
    return run.fail("Command launch is not available in this build; resolved program", run.physical_target);
}

} // namespace kiv
