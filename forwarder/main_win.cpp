// The console start-up hands the wide argument vector to the entry procedure.
#include "kiv.h"

int wmain(int argc, wchar_t **argv) { return kiv_forward_main(argc, argv); }
