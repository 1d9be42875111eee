# Runs the probe with ARGS and compares its standard output with EXPECTED.
execute_process(COMMAND "${PROBE}" ${ARGS}
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
file(READ "${EXPECTED}" want)
if(NOT out STREQUAL want)
  message(FATAL_ERROR "probe ${ARGS}\n--- expected\n${want}--- got (exit ${rc})\n${out}${err}")
endif()
