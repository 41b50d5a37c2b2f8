// The tag of self-update's lines in the diagnostic log. Every module of
// self-update writes under it, so it lives below them all, apart from the
// updater that drives them.
#pragma once

namespace tyndle {

inline constexpr const char* UPDATER_TAG = "[updater] ";

}  // namespace tyndle
