# Every library comes from a Debian 12 package installed by scripts/setup.sh.
find_package(Boost 1.81 CONFIG REQUIRED COMPONENTS headers url)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(fmt 9 REQUIRED)
find_package(spdlog 1.10 REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(CURL REQUIRED)
find_package(LibArchive 3.6 REQUIRED)
find_package(LibLZMA REQUIRED)
find_package(SQLite3 REQUIRED)
find_package(date REQUIRED)
find_package(tomlplusplus 3.3 REQUIRED)
find_package(simdjson 3 CONFIG REQUIRED)
find_package(CLI11 2.1 CONFIG REQUIRED)
find_package(Threads REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
# The desktop program's allocator outside the sanitizer builds (whose own
# allocator finds what they look for): with glibc's, malloc and free were a
# sixth of a bridged call's instructions, and the service's two threads free
# many blocks the other made; jemalloc took a tenth off the call's CPU.
if(NOT HM_SANITIZE)
  pkg_check_modules(JEMALLOC REQUIRED IMPORTED_TARGET jemalloc)
endif()

if(HM_BUILD_TESTS)
  find_package(GTest REQUIRED)
endif()

# mold links the large sanitizer test programs in a fraction of the time GNU ld
# takes; without it the build links with the compiler's default linker.
find_program(HM_MOLD mold)
set(HM_LINKER "auto" CACHE STRING "Linker: auto (mold when installed), mold, or default")
if(HM_LINKER STREQUAL "mold" OR (HM_LINKER STREQUAL "auto" AND HM_MOLD))
  if(NOT HM_MOLD)
    message(FATAL_ERROR "HM_LINKER=mold, but mold is not installed (scripts/setup.sh installs it)")
  endif()
  add_link_options(-fuse-ld=mold)
  set(HM_LINKS_WITH_MOLD TRUE)
endif()

find_program(HM_CCACHE ccache)
if(HM_CCACHE AND NOT CMAKE_CXX_COMPILER_LAUNCHER)
  # Precompiled headers need these relaxations or ccache never hits.
  # A base directory and no hashed working directory let another clone of the
  # tree (CI's, a second work tree) hit what this one compiled; debug info
  # names sources relative to the tree for the same reason.
  # No hard links into the cache, whatever the user's ccache settings: a hit
  # from another tree renews the shared file's time, ninja then takes this
  # tree's object for newer than its dependency record and builds it and
  # everything linked from it again, in the middle of a test run too.
  set(CMAKE_CXX_COMPILER_LAUNCHER
      ${CMAKE_COMMAND} -E env
      "CCACHE_SLOPPINESS=pch_defines,time_macros,include_file_mtime,include_file_ctime"
      "CCACHE_BASEDIR=${HM_ROOT}" "CCACHE_NOHASHDIR=1" "CCACHE_NOHARDLINK=1"
      ${HM_CCACHE})
  add_compile_options("-ffile-prefix-map=${HM_ROOT}/=")
endif()
