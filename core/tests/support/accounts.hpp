#pragma once

#include <sys/types.h>

namespace hm_test {

// A uid that the password database does not know (so its home falls back
// to "/tmp"): another account of this machine, for programs started as root
// that change to it. 0 when none is free.
uid_t unused_uid();

}  // namespace hm_test
