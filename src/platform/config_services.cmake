# The platform services the configuration needs: INI reading, the settings
# key, MD5 and the HTTPS fetch of the online configuration.
pkg_check_modules(LIBCRYPTO REQUIRED IMPORTED_TARGET libcrypto)
pkg_check_modules(LIBCURL REQUIRED IMPORTED_TARGET libcurl)
target_sources(solvane_platform PRIVATE
  ${CMAKE_CURRENT_LIST_DIR}/settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/inifile.cpp
  ${CMAKE_CURRENT_LIST_DIR}/md5.cpp
  ${CMAKE_CURRENT_LIST_DIR}/httpfetch.cpp
  ${CMAKE_CURRENT_LIST_DIR}/exefolder.cpp)
target_link_libraries(solvane_platform PUBLIC PkgConfig::LIBCRYPTO PkgConfig::LIBCURL)
