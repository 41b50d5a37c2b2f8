// Number texts of the generated telemetry files. Every function here is
// locale-independent (std::to_chars underneath) and works on the exact value
// of the double, so that the files come out byte for byte alike on every
// machine. Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <string>

namespace tyndle {

// printf "%.16g": 16 significant digits, correctly rounded; positional for
// decimal exponents -4..15, else "1e+16" style; trailing zeros dropped.
// NaN (either sign) is "nan", infinities "inf" / "-inf".
void append_g16(std::string& out, double value);

// printf "%.2f": two decimals, ties to even on the exact value ("0.12" for
// 0.125). NaN is "nan", infinities "inf" / "-inf".
void append_f2(std::string& out, double value);

// Shortest text that reads back to the same double (nearest on a tie),
// positional with at least one fraction digit for 1e-4 <= |x| < 1e16
// ("0.0", "37.0", "13.42"), otherwise "5e-05" / "1.5e-07" / "1e+16".
// "-0.0", "nan", "inf", "-inf".
void append_shortest(std::string& out, double value);

void append_int(std::string& out, std::int64_t value);
void append_uint(std::string& out, std::uint64_t value);

// The double nearest to the exact value rounded to two decimals, ties to
// even ("0.125" -> 0.12, 0.015 stored below the tie -> 0.01). NaN and
// infinities come back unchanged; a negative value that rounds to zero
// gives -0.0.
double round2(double value);

}  // namespace tyndle
