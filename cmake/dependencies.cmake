# Every outside library the system uses comes from a Debian package; a missing one stops the
# configuration with the name of the package to install.
function(kvx_require found what package)
  if(NOT ${found})
    message(FATAL_ERROR "${what} not found: install the Debian package ${package}")
  endif()
endfunction()

find_package(Threads REQUIRED)

find_package(CURL QUIET)
kvx_require(CURL_FOUND "libcurl" libcurl4-openssl-dev)

find_package(EXPAT QUIET)
kvx_require(EXPAT_FOUND "expat" libexpat1-dev)

find_package(ZLIB QUIET)
kvx_require(ZLIB_FOUND "zlib" zlib1g-dev)

find_package(OpenSSL 3 QUIET)
kvx_require(OPENSSL_FOUND "OpenSSL 3" libssl-dev)

# mbed TLS ships no pkg-config or CMake package file on Debian 12.
find_path(MBEDTLS_INCLUDE_DIR mbedtls/aes.h)
find_library(MBEDCRYPTO_LIBRARY mbedcrypto)
kvx_require(MBEDTLS_INCLUDE_DIR "mbed TLS headers" libmbedtls-dev)
kvx_require(MBEDCRYPTO_LIBRARY "mbed TLS crypto library" libmbedtls-dev)
add_library(mbedcrypto::mbedcrypto UNKNOWN IMPORTED)
set_target_properties(mbedcrypto::mbedcrypto PROPERTIES
  IMPORTED_LOCATION ${MBEDCRYPTO_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${MBEDTLS_INCLUDE_DIR})

find_path(NETSNMP_INCLUDE_DIR net-snmp/net-snmp-config.h)
find_library(NETSNMP_LIBRARY netsnmp)
kvx_require(NETSNMP_INCLUDE_DIR "net-snmp headers" libsnmp-dev)
kvx_require(NETSNMP_LIBRARY "net-snmp library" libsnmp-dev)
add_library(netsnmp::netsnmp UNKNOWN IMPORTED)
set_target_properties(netsnmp::netsnmp PROPERTIES
  IMPORTED_LOCATION ${NETSNMP_LIBRARY}
  INTERFACE_INCLUDE_DIRECTORIES ${NETSNMP_INCLUDE_DIR})

if(KVX_TESTS)
  find_package(GTest QUIET)
  kvx_require(GTest_FOUND "GoogleTest" "libgtest-dev and libgmock-dev")
  include(GoogleTest)
endif()
