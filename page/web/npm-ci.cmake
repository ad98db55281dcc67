# `npm ci` of the console page's package.json and package-lock.json in the
# build folder, run by page.cmake:
#   cmake -DNPM=<npm> -DWEB=<page/web> -DDIR=<build>/page -DSTAMP=<file> -P npm-ci.cmake
# npm installs exactly what the lock names and fails when a package's
# sha512 differs from the lock's. A failure ends the build with the reason.
file(MAKE_DIRECTORY ${DIR})
file(COPY ${WEB}/package.json ${WEB}/package-lock.json DESTINATION ${DIR})
execute_process(
  COMMAND ${NPM} ci --ignore-scripts --no-audit --no-fund --loglevel=error
  WORKING_DIRECTORY ${DIR}
  RESULT_VARIABLE result
  OUTPUT_VARIABLE output
  ERROR_VARIABLE output)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "npm ci could not install the console page's terminal library "
    "(@xterm/xterm as pinned in page/web/package-lock.json), so the page cannot be built. "
    "It needs the npm registry or npm's cache. npm said:\n${output}")
endif()
file(TOUCH ${STAMP})
