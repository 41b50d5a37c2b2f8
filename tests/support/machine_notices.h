// What a machine may lack that many tests need at once, said where a reader
// of a failure looks. Without a loopback interface (a container or network
// namespace where `lo` is down) every test that talks to 127.0.0.1 fails with
// a bare "-1 vs 0"; the notice names the cause once at the start and again
// beside each failure.
//
// Thread-safety: install once from main, before the tests run.
#pragma once

#include <optional>
#include <string>

namespace tyndle::test {

// Why a listener on 127.0.0.1 cannot be reached here (the failing call and
// its error), or nullopt when one can.
std::optional<std::string> loopback_missing();

// Adds a GoogleTest listener that prints the notice at the start of the run
// and after each failed test while the loopback interface is missing.
void add_machine_notices();

}  // namespace tyndle::test
