# The chat plug-ins of our own, shipped with the desktop program as sources
# in its resource folder (_up_/plugins/<slug>), which its install copies,
# installs with npm and builds.
set(hm_shipped_plugin_slugs hm-plugin-channel-telegram hm-plugin-channel-discord hm-plugin-channel-slack)
set(hm_shipped_plugin_stamps)
foreach(slug ${hm_shipped_plugin_slugs})
  set(from "${HM_ROOT}/plugins/${slug}")
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS "${from}/src/*.ts" "${HM_ROOT}/plugins/kit/*.ts")
  set(stamp "${CMAKE_CURRENT_BINARY_DIR}/${slug}.shipped")
  add_custom_command(OUTPUT "${stamp}"
    COMMAND "${CMAKE_COMMAND}" "-DFROM=${from}" "-DKIT=${HM_ROOT}/plugins/kit"
            "-DTO=${CMAKE_CURRENT_BINARY_DIR}/_up_/plugins/${slug}" -P "${HM_ROOT}/plugins/ship.cmake"
    COMMAND "${CMAKE_COMMAND}" -E touch "${stamp}"
    DEPENDS ${sources} "${from}/plugin.json" "${from}/package.json" "${from}/package-lock.json" "${from}/tsconfig.json"
            "${HM_ROOT}/plugins/ship.cmake"
    VERBATIM)
  list(APPEND hm_shipped_plugin_stamps "${stamp}")
endforeach()
# The search helper, one script, shipped as it is.
set(hm_search_tool "${HM_ROOT}/tools/hm-search-tool")
set(hm_search_stamp "${CMAKE_CURRENT_BINARY_DIR}/hm-search-tool.shipped")
add_custom_command(OUTPUT "${hm_search_stamp}"
  COMMAND "${CMAKE_COMMAND}" -E copy_directory "${hm_search_tool}" "${CMAKE_CURRENT_BINARY_DIR}/_up_/tools/hm-search-tool"
  COMMAND "${CMAKE_COMMAND}" -E touch "${hm_search_stamp}"
  DEPENDS "${hm_search_tool}/hm-search-tool.mjs" "${hm_search_tool}/plugin.json"
  VERBATIM)
list(APPEND hm_shipped_plugin_stamps "${hm_search_stamp}")
add_custom_target(hm_desktop_shipped_plugins DEPENDS ${hm_shipped_plugin_stamps})
