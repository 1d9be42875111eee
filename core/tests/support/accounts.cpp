#include "support/accounts.hpp"

#include <pwd.h>

namespace hm_test {

uid_t unused_uid() {
  for (uid_t uid = 61000; uid < 62000; ++uid)
    if (::getpwuid(uid) == nullptr) return uid;
  return 0;
}

}  // namespace hm_test
