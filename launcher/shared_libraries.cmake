# cmake -DPROGRAM=<file> -DREADELF=<readelf> -DALLOWED=<a;b;...> -P shared_libraries.cmake
# Fails when PROGRAM needs a shared library that ALLOWED does not name.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${READELF}" -d "${PROGRAM}" OUTPUT_VARIABLE dynamic RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${READELF} -d ${PROGRAM} failed")
endif()
string(REGEX MATCHALL "\\(NEEDED\\)[^[]*\\[[^]]*\\]" needed "${dynamic}")
foreach(entry IN LISTS needed)
  string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${entry}")
  if(NOT library IN_LIST ALLOWED)
    message(FATAL_ERROR "${PROGRAM} needs ${library}, which every start of it would load; it is linked to need only ${ALLOWED} (launcher/CMakeLists.txt)")
  endif()
endforeach()
