// The start-up sequence of the program (the process entry calls
// startup_main). See startup.cpp for the order of steps.
#pragma once

namespace tyndle::core {

int startup_main(int argc, char** argv);

}  // namespace tyndle::core
