# cmake -DPROGRAM=<file> -DREADELF=<readelf> -P static_program.cmake
# Fails when PROGRAM names a program interpreter, that is, when its start
# would load shared libraries.
cmake_minimum_required(VERSION 3.25)
execute_process(COMMAND "${READELF}" -lW "${PROGRAM}" OUTPUT_VARIABLE headers RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${READELF} -l ${PROGRAM} failed")
endif()
if(headers MATCHES "Requesting program interpreter: ([^]]*)\\]")
  message(FATAL_ERROR "${PROGRAM} is started by ${CMAKE_MATCH_1}, which loads its shared libraries at every start; it is linked as a static program (launcher/CMakeLists.txt)")
endif()
