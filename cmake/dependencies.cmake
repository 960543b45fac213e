# Every dependency is a Debian package (tools/install-deps).
#
# Libraries that Debian also ships as static archives are linked from them:
# every shared object a program loads is mapped, relocated and bound at each
# start, which a short command pays every time it runs. OpenSSL, libssh (with
# the Kerberos libraries it brings) and ISA-L stay shared: the first two take
# their security updates from the system, the last has no archive.
find_package(Threads REQUIRED)
set(Boost_USE_STATIC_LIBS ON)
find_package(Boost 1.81 EXACT REQUIRED COMPONENTS url)
find_package(OpenSSL 3 REQUIRED)
find_package(nlohmann_json REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(ISAL REQUIRED IMPORTED_TARGET libisal)
pkg_check_modules(UTF8PROC REQUIRED IMPORTED_TARGET libutf8proc)
pkg_check_modules(SQLITE3 REQUIRED IMPORTED_TARGET sqlite3)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(YAML_CPP REQUIRED IMPORTED_TARGET yaml-cpp)

# orvanta_link_archive(<imported target> <archive> [<more libraries>...])
# Users of the target link the static archive (found like a library) and
# the libraries the archive needs, instead of the shared library.
function(orvanta_link_archive target archive)
  find_library(ORVANTA_ARCHIVE_${archive} NAMES lib${archive}.a REQUIRED)
  set_property(TARGET ${target} PROPERTY INTERFACE_LINK_LIBRARIES
               ${ORVANTA_ARCHIVE_${archive}} ${ARGN})
endfunction()

orvanta_link_archive(PkgConfig::SODIUM sodium Threads::Threads)
orvanta_link_archive(PkgConfig::UTF8PROC utf8proc)
orvanta_link_archive(PkgConfig::SQLITE3 sqlite3 m)
orvanta_link_archive(PkgConfig::YAML_CPP yaml-cpp)
add_library(yaml-cpp INTERFACE IMPORTED)
target_link_libraries(yaml-cpp INTERFACE PkgConfig::YAML_CPP)

# fmt is used through its headers; its compiled functions are built into
# platform_base (platform/base/fmt_functions.cpp), as Debian ships fmt as a
# shared library only.
find_path(FMT_INCLUDE_DIR fmt/format-inl.h REQUIRED)
file(STRINGS ${FMT_INCLUDE_DIR}/fmt/core.h fmt_version_line REGEX "^#define FMT_VERSION ")
if(NOT fmt_version_line MATCHES "FMT_VERSION 9[0-9][0-9][0-9][0-9]$")
  message(FATAL_ERROR "fmt 9 is needed (${FMT_INCLUDE_DIR}/fmt/core.h: ${fmt_version_line})")
endif()
add_library(fmt::fmt INTERFACE IMPORTED)
target_include_directories(fmt::fmt INTERFACE ${FMT_INCLUDE_DIR})
