# The console page (page/web/): the terminal library comes from npm, pinned
# in package.json and package-lock.json and installed with `npm ci` into the
# build folder (npm checks each package against the lock's sha512); then
# embed.mjs checks the files it takes against vendor.sha256, assembles the
# page and writes it as a C++ byte array into the bridge's library. Nothing
# of it is fetched or read at run time. A build without npm, or without the
# pinned package, fails here with a line that says so.
find_program(NPM_PROGRAM npm)
find_program(NODE_PROGRAM NAMES node nodejs)
if(NOT NPM_PROGRAM OR NOT NODE_PROGRAM)
  message(FATAL_ERROR "The console page needs npm and Node.js to build (found npm: "
    "'${NPM_PROGRAM}', node: '${NODE_PROGRAM}'). Install them with scripts/install-deps.sh "
    "(Debian's npm package, unless Node.js with its own npm is installed).")
endif()

set(PAGE_WEB ${CMAKE_SOURCE_DIR}/page/web)
set(PAGE_BUILD ${CMAKE_BINARY_DIR}/page)
# Build folders built one after the other may share one npm ci: each checks
# the files it takes against vendor.sha256 all the same.
set(PAGE_NPM_DIR ${PAGE_BUILD} CACHE PATH
  "Folder where npm ci installs the console page's terminal library")
set(PAGE_INSTALLED ${PAGE_NPM_DIR}/npm-ci.stamp)

add_custom_command(
  OUTPUT ${PAGE_INSTALLED}
  COMMAND ${CMAKE_COMMAND} -DNPM=${NPM_PROGRAM} -DWEB=${PAGE_WEB} -DDIR=${PAGE_NPM_DIR}
          -DSTAMP=${PAGE_INSTALLED} -P ${PAGE_WEB}/npm-ci.cmake
  DEPENDS ${PAGE_WEB}/package.json ${PAGE_WEB}/package-lock.json ${PAGE_WEB}/npm-ci.cmake
  COMMENT "Installing the console page's terminal library with npm ci"
  VERBATIM)

# A shared install is also seen from this build folder, where the tests
# look for what npm installed.
set(PAGE_SEES_NPM_DIR)
if(NOT PAGE_NPM_DIR STREQUAL PAGE_BUILD)
  # What an earlier npm ci put into this folder gives way to the link.
  if(IS_DIRECTORY ${PAGE_BUILD}/node_modules AND NOT IS_SYMLINK ${PAGE_BUILD}/node_modules)
    file(REMOVE_RECURSE ${PAGE_BUILD}/node_modules)
    file(REMOVE ${PAGE_BUILD}/npm-ci.stamp)
  endif()
  set(PAGE_SEES_NPM_DIR COMMAND ${CMAKE_COMMAND} -E make_directory ${PAGE_BUILD}
    COMMAND ${CMAKE_COMMAND} -E create_symlink ${PAGE_NPM_DIR}/node_modules
    ${PAGE_BUILD}/node_modules)
endif()

add_custom_command(
  OUTPUT ${PAGE_BUILD}/console_page.cpp ${PAGE_BUILD}/console.html ${PAGE_BUILD}/console.csp
  ${PAGE_SEES_NPM_DIR}
  COMMAND ${NODE_PROGRAM} ${PAGE_WEB}/embed.mjs ${PAGE_WEB} ${PAGE_NPM_DIR}/node_modules ${PAGE_BUILD}
  DEPENDS ${PAGE_INSTALLED} ${PAGE_WEB}/embed.mjs ${PAGE_WEB}/vendor.sha256
          ${PAGE_WEB}/package.json ${PAGE_WEB}/console.html ${PAGE_WEB}/console.css
          ${PAGE_WEB}/console.js
  COMMENT "Checking the terminal library and putting the console page into the program"
  VERBATIM)

target_sources(bridge PRIVATE ${PAGE_BUILD}/console_page.cpp)
