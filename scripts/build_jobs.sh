# shellcheck shell=bash
# Sourced by the scripts that build. The largest unity sources take up to
# about 2.8 GB each to compile under the sanitizers and over 2 GB in the
# release build, so the memory available caps the build's jobs as well as the
# cores do: a small machine runs out of memory, not of cores, and a build
# that swaps takes longer than one with fewer jobs.
memory_gb() {
  awk '/^MemAvailable:/ { print int($2 / 1048576) }' /proc/meminfo
}
build_jobs() {
  local cores
  cores=$(nproc)
  local jobs=$(($(memory_gb) / 2))
  ((jobs < 1)) && jobs=1
  ((jobs > cores)) && jobs=$cores
  echo "$jobs"
}
