# cmake -DFROM=<plug-in folder> -DKIT=<kit folder> -DTO=<folder> -P ship.cmake:
# the plug-in's sources as the program ships them, for its install to build:
# its manifest, package files and sources with the shared kit in src/kit,
# without what a build or an install in the tree left there.
file(REMOVE_RECURSE "${TO}")
file(MAKE_DIRECTORY "${TO}")
foreach(name plugin.json package.json package-lock.json tsconfig.json)
  file(COPY "${FROM}/${name}" DESTINATION "${TO}")
endforeach()
file(COPY "${FROM}/src" DESTINATION "${TO}" PATTERN "kit" EXCLUDE)
file(COPY "${KIT}/" DESTINATION "${TO}/src/kit")
