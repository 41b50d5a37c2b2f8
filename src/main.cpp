// Process entry of Halvek Desktop: everything happens in the start-up sequence.
#include "startup.h"

int main(int argc, char** argv) { return tyndle::startup_main(argc, argv); }
